/*
 * Tests the VP8 decoder at three levels. check is run on a hand-made libvpx context, decode is fed
 * small byte arrays for the empty, garbage and oversized cases, and whole streams encoded by
 * ffmpeg are compared with ffmpeg's own decoding. The stream tests share a fixture that skips them
 * when ffmpeg cannot be run and gives each test a temporary directory.
 */
#include "codec/vp8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/temp_dir.hpp"
#include "codec/testing/streams.hpp"

namespace codec_vp8 {
namespace {

using codec::testing::Bytes;

// A failed create is recorded as a test failure and gives null.
std::unique_ptr<Decoder> make(std::uint32_t threads) {
  auto d = Decoder::create(threads);
  EXPECT_TRUE(d.has_value());
  return d ? std::move(*d) : nullptr;
}

TEST(Vp8Check, DetailCarriesTheContextsTextWhenThereIsOne) {
  EXPECT_TRUE(check("decode", VPX_CODEC_OK, nullptr).has_value());

  // No decoder is needed: libvpx reports err_detail from the context itself while its private part
  // is null, and only if err is set, hence the next line.
  vpx_codec_ctx_t ctx{};
  ctx.err = VPX_CODEC_CORRUPT_FRAME;
  struct Case {
    const char* name;
    const char* detail;
    bool with_context;
    std::string want;
  };
  // In the last case ff and fe are each invalid and become one U+FFFD apiece, while c3 a9 is valid
  // UTF-8 and must survive.
  const Case cases[] = {
      {"no context", "ignored", false, "vp8 decode: Bitstream not supported by this decoder"},
      {"context without detail", nullptr, true,
       "vp8 decode: Bitstream not supported by this decoder"},
      {"context detail", "Truncated packet", true,
       "vp8 decode: Bitstream not supported by this decoder (Truncated packet)"},
      {"bytes that are not UTF-8", "bad \xff\xfe byte \xc3\xa9", true,
       "vp8 decode: Bitstream not supported by this decoder (bad \uFFFD\uFFFD byte \u00e9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.err_detail = c.detail;
    // The result passed differs from ctx.err, so the expected text shows that the message follows
    // the argument and only the detail comes from the context.
    const auto r = check("decode", VPX_CODEC_UNSUP_BITSTREAM, c.with_context ? &ctx : nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.want);
  }
}

TEST(Vp8Decoder, ThreadsAtLeastOne) {
  EXPECT_EQ(make(0)->threads(), 1u);
  EXPECT_EQ(make(1)->threads(), 1u);
  EXPECT_EQ(make(3)->threads(), 3u);
  EXPECT_EQ(make(1)->debug(), "Decoder { .. }");
  EXPECT_EQ(make(1)->codec(), media_types::codec::VideoCodec::Vp8);
}

TEST(Vp8Decoder, AnEmptyFrameGivesNoPictureAndGarbageAnError) {
  auto d = make(1);
  const auto none = d->decode(Bytes{});
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_FALSE(none->has_value());
  // An inter frame with no keyframe before it.
  const Bytes inter = {0x11, 0x02, 0x00, 0x9d, 0x01, 0x2b, 0x40, 0x01, 0xf0, 0x00, 0x00};
  // The lowest bit of 0x11 is set, so the size check finds no keyframe and libvpx itself has to
  // refuse the data.
  const auto r = d->decode(inter);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "vp8 decode: Bitstream not supported by this decoder");
}

// Read from the keyframe header, before libvpx sizes its buffers by it.
TEST(Vp8Decoder, RefusesKeyframesLargerThan8192ASide) {
  // The even first byte marks a keyframe, and the sides are little-endian. The zeros at the end
  // are no real picture data, which is enough for a check that only reads the header.
  const auto keyframe = [](std::uint32_t w, std::uint32_t h) {
    return Bytes{0x50,
                 0x02,
                 0x00,
                 0x9d,
                 0x01,
                 0x2a,
                 std::uint8_t(w),
                 std::uint8_t(w >> 8),
                 std::uint8_t(h),
                 std::uint8_t(h >> 8),
                 0x00,
                 0x00,
                 0x00,
                 0x00};
  };
  auto d = make(1);
  // Each side is exceeded alone, then both at once with 16383, the largest value that 14 bits can
  // hold.
  for (const auto& [w, h] :
       {std::pair{8200u, 16u}, std::pair{16u, 8200u}, std::pair{16383u, 16383u}}) {
    const auto r = d->decode(keyframe(w, h));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              fmt::format("vp8 picture {}x{} is larger than 8192 a side", w, h));
  }
  // Exactly 8192 must pass the size check. libvpx may still reject the fake payload, so any error
  // other than the size one is accepted.
  const auto fine = d->decode(keyframe(8192, 16));
  EXPECT_TRUE(fine || !fine.error().display().contains("larger than")) << "left to libvpx";
}

class Vp8Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (const auto why = codec::testing::ffmpeg_missing()) {
      GTEST_SKIP() << *why;
    }
  }
  base::testing::TempDir dir{"mv-vp8"};
};

// libvpx's encoder against ffmpeg's own VP8 decoder, an independent one.
TEST_F(Vp8Streams, LibvpxStreamsDecodeLikeFfmpeg) {
  // The odd size exercises the rounding up of chroma planes, both in the decoder and in the
  // packing helpers.
  for (const auto& [w, h] : {std::pair{320u, 240u}, std::pair{319u, 479u}}) {
    SCOPED_TRACE(fmt::format("{}x{}", w, h));
    const auto path = dir / "s.ivf";
    // The crop runs in RGB because ffmpeg rounds crops of subsampled formats to the chroma grid,
    // which would spoil 319x479. A keyframe interval of 5 puts both keyframes and inter frames
    // among the ten.
    ASSERT_TRUE(codec::testing::ffmpeg(fmt::format(
        "-f lavfi -i testsrc2=size=320x480:rate=30 -vf format=rgb24,crop={}:{}:0:0,format=yuv420p "
        "-frames:v 10 -c:v libvpx -g 5 -b:v 400k -deadline realtime -cpu-used 8 -f ivf {}",
        w, h, path.string())));
    const std::vector<Bytes> frames = codec::testing::ivf_frames(codec::testing::read_file(path));
    const std::vector<Bytes> reference = codec::testing::reference_frames(path, w, h);
    ASSERT_EQ(frames.size(), 10u);
    ASSERT_EQ(reference.size(), 10u);
    auto d = make(1);
    // One decoder takes the frames in order, since inter frames build on earlier ones.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto out = d->decode(frames[i]);
      ASSERT_TRUE(out.has_value()) << out.error().display();
      ASSERT_TRUE(out->has_value());
      const media_types::Picture& p = **out;
      EXPECT_EQ(p.width, w);
      EXPECT_EQ(p.height, h);
      EXPECT_EQ(p.color, (media_types::ColorSpace{media_types::Matrix::Bt601, false}));
      const auto& planes = std::get<media_types::I420>(p.planes);
      EXPECT_EQ(planes.u.size(), std::size_t{planes.uv_stride} * ((h + 1) / 2));
      EXPECT_EQ(planes.v.size(), planes.u.size());
      // Being off by one in every byte gives only about 48.1 dB, so 50 demands a nearly exact
      // match.
      EXPECT_GT(codec::testing::psnr(codec::testing::packed_i420(p), reference[i]), 50.0)
          << "frame " << i;
    }
  }
}

TEST_F(Vp8Streams, ACutFrameIsAnErrorAndTheNextKeyframeDecodes) {
  const auto path = dir / "cut.ivf";
  // With a keyframe interval of 3, frames 0 and 3 are keyframes.
  ASSERT_TRUE(
      codec::testing::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=30 -frames:v 6 "
                             "-c:v libvpx -g 3 -f ivf " +
                             path.string()));
  std::vector<Bytes> frames = codec::testing::ivf_frames(codec::testing::read_file(path));
  ASSERT_EQ(frames.size(), 6u);
  auto d = make(1);
  ASSERT_TRUE(d->decode(frames[0]).has_value());
  Bytes cut = frames[0];
  // Twenty bytes keep the ten-byte keyframe header whole, so the size check passes and the error
  // has to come from libvpx.
  cut.resize(20);
  const auto r = d->decode(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("vp8 decode: ")) << r.error().display();
  // A keyframe needs no earlier picture, so the same decoder must recover here after the failed
  // call.
  const auto next = d->decode(frames[3]);
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_TRUE(next->has_value());
}

}  // namespace
}  // namespace codec_vp8
