// Streams from x264 through our decoder against ffmpeg's decoding of the same file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/temp_dir.hpp"
#include "codec/h264.hpp"
#include "codec/h264_nal.hpp"
#include "codec/testing/streams.hpp"

namespace codec_h264 {
namespace {

using codec::testing::Bytes;
using media_types::ColorSpace;
using media_types::Matrix;

// One encoded file, seen twice: units[i] is what the decoder gets and reference[i] what ffmpeg
// made of it. The shared index relies on the encoder using no B-frames, so pictures come out in
// the order they were coded.
struct Stream {
  std::vector<Bytes> units;
  std::vector<Bytes> reference;
};

class H264Streams : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so machines without ffmpeg report a skip and
  // not a failure.
  void SetUp() override {
    if (const auto why = codec::testing::ffmpeg_missing()) {
      GTEST_SKIP() << *why;
    }
  }

  // Ten frames of a test pattern from x264, keyframes every five, no B-frames
  // (real-time senders use none).
  Stream encode(const std::string& name, std::uint32_t w, std::uint32_t h,
                const std::string& options) {
    const auto path = dir / (name + ".h264");
    // EXPECT and not ASSERT, because an ASSERT can't be used in a function that returns a value.
    // The keyframe distance of 5 puts IDR pictures at units 0 and 5, which the tests below count
    // on.
    EXPECT_TRUE(codec::testing::ffmpeg(
        fmt::format("-f lavfi -i testsrc2=size={}x{}:rate=30 -frames:v 10 -c:v libx264 -bf 0 "
                    "-g 5 -threads 1 {} -f h264 {}",
                    w, h, options, path.string())));
    return {codec::testing::h264_access_units(codec::testing::read_file(path)),
            codec::testing::reference_frames(path, w, h)};
  }

  std::unique_ptr<Decoder> decoder() {
    auto d = Decoder::create();
    EXPECT_TRUE(d.has_value());
    return d ? std::move(*d) : nullptr;
  }

  base::testing::TempDir dir{"mv-h264"};
};

TEST_F(H264Streams, X264StreamsDecodeLikeFfmpeg) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::string options;
    ColorSpace color;
  };
  // The first case names no colours and is expected as BT.601 limited. In the cropped case neither
  // 350 nor 198 is a multiple of 16, so the picture is coded as 352x208 and the SPS crops 2
  // columns and 10 rows.
  const Case cases[] = {
      {"baseline", 320, 240, "-profile:v baseline", {Matrix::Bt601, false}},
      {"main, BT.709 limited",
       320,
       240,
       "-profile:v main -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv",
       {Matrix::Bt709, false}},
      {"high, BT.601 full",
       320,
       240,
       "-profile:v high -colorspace smpte170m -color_range pc -x264-params fullrange=on",
       {Matrix::Bt601, true}},
      {"high, BT.709 full, delimiters, scaling lists, cropped",
       350,
       198,
       "-profile:v high -colorspace bt709 -color_range pc "
       "-x264-params fullrange=on:aud=1:cqm=jvt",
       {Matrix::Bt709, true}},
      {"main, BT.601 limited, CAVLC",
       176,
       144,
       "-profile:v main -colorspace bt470bg -coder 0",
       {Matrix::Bt601, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream s = encode("case", c.w, c.h, c.options);
    ASSERT_EQ(s.reference.size(), 10u);
    auto d = decoder();
    std::size_t n = 0;
    for (const Bytes& au : s.units) {
      auto out = d->decode(au);
      ASSERT_TRUE(out.has_value()) << out.error().display();
      // Each unit must give its picture at once: a decoder that held pictures back would fail
      // here.
      ASSERT_TRUE(out->has_value()) << "no picture for unit " << n;
      const media_types::Picture& p = **out;
      EXPECT_EQ(p.width, c.w);
      EXPECT_EQ(p.height, c.h);
      EXPECT_EQ(p.color, c.color);
      ASSERT_TRUE(std::holds_alternative<media_types::Nv12>(p.planes));
      // Stops before an index past the end if there are more units than reference frames; the
      // count after the loop catches too few.
      ASSERT_LT(n, s.reference.size());
      // Same library as the reference: the pictures are identical.
      EXPECT_EQ(codec::testing::packed_i420(p), s.reference[n]) << "frame " << n;
      ++n;
    }
    EXPECT_EQ(n, s.reference.size());
  }
}

// What each unit gave: "picture", "none" or the error text.
std::vector<std::string> outcomes(Decoder& d, const std::vector<Bytes>& units) {
  std::vector<std::string> out;
  for (const Bytes& au : units) {
    const auto r = d.decode(au);
    out.push_back(!r ? r.error().display() : *r ? "picture" : "none");
  }
  return out;
}

TEST_F(H264Streams, ACorruptFrameIsAnErrorAndDecodingResumesAtTheNextIdr) {
  Stream s = encode("corrupt", 320, 240, "-profile:v high");
  ASSERT_EQ(s.units.size(), 10u);
  // Garbage over the middle of the second picture's slice data.
  Bytes& p = s.units[1];
  // Only the middle third is overwritten, so the headers at the front stay whole. Neighbouring
  // bytes differ by 37 modulo 256, so two zeros never stand together in the garbage and it can't
  // hold a start code.
  for (std::size_t i = p.size() / 3; i < p.size() * 2 / 3; ++i) {
    p[i] = static_cast<std::uint8_t>(i * 37);
  }
  auto d = decoder();
  const std::vector<std::string> got = outcomes(*d, s.units);
  EXPECT_EQ(got[0], "picture");
  EXPECT_TRUE(got[1].starts_with("h264 decode: decode: ")) << got[1];
  // Units 2 to 4 build on the broken picture and are dropped until the IDR at unit 5.
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(got[i], "none") << i;
  }
  for (std::size_t i = 5; i < 10; ++i) {
    EXPECT_EQ(got[i], "picture") << i;
  }
  // An IDR picture refers to no earlier one, so it can be decoded out of turn and still match.
  const auto last = d->decode(s.units[5]);  // the keyframe again, decoded whole
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ(codec::testing::packed_i420(**last), s.reference[5]);
}

TEST_F(H264Streams, CutAndShuffledUnitsNeverCrash) {
  const Stream s = encode("cut", 320, 240, "-profile:v main");
  auto d = decoder();
  for (const Bytes& au : s.units) {
    // Cuts at half, one byte short, 40 and 5 bytes; min keeps the span inside units shorter than
    // that. The results are ignored, since the point is only that decoding returns.
    for (const std::size_t keep : {au.size() / 2, au.size() - 1, std::size_t{40}, std::size_t{5}}) {
      (void)d->decode(std::span(au).first(std::min(keep, au.size())));
    }
  }
  // Back to front, so slices arrive before the pictures they refer to. The i-- in the condition
  // lets the unsigned index reach 0 without wrapping in the body.
  for (std::size_t i = s.units.size(); i-- > 0;) {
    (void)d->decode(s.units[i]);
  }
  // A whole keyframe afterwards decodes as ffmpeg decodes it.
  const auto out = d->decode(s.units[5]);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(codec::testing::packed_i420(**out), s.reference[5]);
}

TEST_F(H264Streams, NothingIsDecodedWithoutAPps) {
  const Stream s = encode("nopps", 176, 144, "-profile:v baseline");
  // A copy, because the untouched unit 5 is needed at the end.
  std::vector<Bytes> units = s.units;
  // Drop the PPS (type 8) from every unit.
  for (Bytes& au : units) {
    Bytes kept;
    NalUnits nals(au);
    while (const auto nal = nals.next()) {
      if (nal_type(*nal) != kNalPps) {
        // next() gives units without their start codes, so each kept one gets a new one.
        kept.insert(kept.end(), {0, 0, 0, 1});
        kept.insert(kept.end(), nal->begin(), nal->end());
      }
    }
    au = kept;
  }
  auto d = decoder();
  for (const std::string& o : outcomes(*d, units)) {
    EXPECT_EQ(o, "none");
  }
  // Once the parameter sets arrive the stream decodes.
  const auto out = d->decode(s.units[5]);
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ(codec::testing::packed_i420(**out), s.reference[5]);
}

TEST_F(H264Streams, AStreamMaySwitchProfileAndSizeAtAKeyframe) {
  const Stream first = encode("first", 320, 240, "-profile:v baseline");
  const Stream second = encode("second", 352, 288,
                               "-profile:v high -colorspace bt709 -color_range pc "
                               "-x264-params fullrange=on");
  // One decoder for both streams: the second stream starts with a keyframe and its own SPS, which
  // has to replace size and colour without a restart.
  auto d = decoder();
  for (std::size_t i = 0; i < first.units.size(); ++i) {
    const auto out = d->decode(first.units[i]);
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_EQ(codec::testing::packed_i420(**out), first.reference[i]);
  }
  for (std::size_t i = 0; i < second.units.size(); ++i) {
    const auto out = d->decode(second.units[i]);
    ASSERT_TRUE(out.has_value() && out->has_value());
    EXPECT_EQ((*out)->width, 352u);
    EXPECT_EQ((*out)->color, (ColorSpace{Matrix::Bt709, true}));
    EXPECT_EQ(codec::testing::packed_i420(**out), second.reference[i]);
  }
}

TEST_F(H264Streams, PicturesThatAreNotFourTwoZeroAreRefused) {
  const Stream s = encode("444", 176, 144, "-pix_fmt yuv444p -profile:v high444");
  auto d = decoder();
  const std::vector<std::string> got = outcomes(*d, s.units);
  ASSERT_FALSE(got.empty());
  // The message is about the output format and not about the SPS. The failure also makes the
  // decoder wait for an IDR, so the next unit is dropped.
  EXPECT_EQ(got[0], "h264 decode: the decoder didn't produce NV12");
  EXPECT_EQ(got[1], "none");  // waiting for the next keyframe
}

}  // namespace
}  // namespace codec_h264
