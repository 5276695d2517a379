/*
 * Tests the splitting of a unit into NAL units and the decoder's gate, with a fake back end in
 * place of a real one. Most decoder tests feed small Annex B units and read the outcome as text.
 * The shared log shows which units got past the gate and lets a test queue an answer, such as an
 * error, for the next one. The fake's pictures are 4x2 whatever the SPS says, while their colour
 * comes from the SPS.
 */
#include "codec/h264.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/h264_nal.hpp"
#include "codec/testing/bit_writer.hpp"
#include "codec/testing/fake_backend.hpp"
#include "codec/testing/sps_writer.hpp"

namespace codec_h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using codec::testing::annex_b;

// The low five bits of the first byte give the NAL type: 0x68 is 8 (PPS), 0x65 is 5 (IDR), 0x41 is
// 1 (slice) and 0x09 is 9 (delimiter).
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9a, 0x02};
const Bytes kAud = {0x09, 0xf0};

// One macroblock, 16x16. The defaults are limited range and matrix 6, which reads as BT.601.
Bytes sps(bool full_range = false, std::uint8_t matrix = 6) {
  codec::testing::SpsFields f;
  f.width_mbs = 1;
  f.height_map_units = 1;
  f.vui = true;
  f.full_range = full_range;
  f.matrix_coefficients = matrix;
  return codec::testing::sps_nal(f);
}

std::vector<Bytes> split(const Bytes& au) {
  std::vector<Bytes> out;
  NalUnits units(au);
  while (const auto nal = units.next()) {
    out.emplace_back(nal->begin(), nal->end());
  }
  return out;
}

TEST(NalUnits, SplitsOnThreeAndFourByteStartCodes) {
  struct Case {
    const char* name;
    Bytes au;
    std::vector<Bytes> want;
  };
  // A NAL unit can't end in a zero byte, so zeros before a start code or at the end count as
  // padding. This is also why the extra zeros of a four- or five-byte code don't end up in the
  // unit before it.
  const Case cases[] = {
      {"four-byte codes", annex_b({kAud, kIdr}, 4), {kAud, kIdr}},
      {"three-byte codes", annex_b({kAud, kIdr}, 3), {kAud, kIdr}},
      {"no leading code", annex_b({kAud, kIdr}, 0), {kAud, kIdr}},
      {"trailing zeros cut",
       {0, 0, 1, 0x09, 0xf0, 0, 0, 0, 0, 0, 1, 0x65, 0x88, 0, 0},
       {kAud, {0x65, 0x88}}},
      {"empty units skipped", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x41}, {{0x41}}},
      {"five-byte code", {0, 0, 0, 0, 1, 0x41, 0x01}, {{0x41, 0x01}}},
      {"start code only", {0, 0, 0, 1}, {}},
      {"two bytes", {0, 0}, {}},
      {"nothing", {}, {}},
      {"one byte", {0x41}, {{0x41}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.au), c.want);
  }
}

class H264Decoder : public ::testing::Test {
 protected:
  // Must stand before decoder: members are built in order of declaration, and the decoder's back
  // end takes this log.
  std::shared_ptr<codec::testing::FakeBackendLog> log =
      std::make_shared<codec::testing::FakeBackendLog>();
  Decoder decoder{std::make_unique<codec::testing::FakeBackend>(log)};

  std::string run(const Bytes& au) { return run_on(decoder, au); }
  static std::string run_on(Decoder& d, const Bytes& au) {
    const auto out = d.decode(au);
    if (!out) {
      return out.error().display();
    }
    if (!*out) {
      return "none";
    }
    const auto& p = **out;
    return fmt::format("{}x{} {}", p.width, p.height, media_types::debug(p.color));
  }
};

TEST_F(H264Decoder, WaitsForAnIdrWithAKnownSps) {
  EXPECT_EQ(run(annex_b({kSlice})), "none");
  EXPECT_EQ(run(annex_b({kIdr})), "none");  // no SPS yet
  // No slice, so no picture, but the SPS is remembered for the IDR below.
  EXPECT_EQ(run(annex_b({sps(), kPps})), "none");
  EXPECT_EQ(run(annex_b({kSlice})), "none");
  EXPECT_TRUE(log->units.empty());
  EXPECT_TRUE(decoder.debug().ends_with("want_keyframe: true }"));

  // The SPS seen earlier counts; the unit goes to the back end unchanged.
  const Bytes idr = annex_b({kAud, kIdr}, 3);
  EXPECT_EQ(run(idr), "4x2 ColorSpace { matrix: Bt601, full_range: false }");
  ASSERT_EQ(log->units.size(), 1u);
  // The three-byte codes and the delimiter would differ here if the unit were rewritten on its
  // way.
  EXPECT_EQ(log->units[0], idr);
  EXPECT_EQ(run(annex_b({kSlice})), "4x2 ColorSpace { matrix: Bt601, full_range: false }");
  EXPECT_EQ(log->units.size(), 2u);
}

TEST_F(H264Decoder, KeyframeUnitsDecodeWhateverTheStartCodes) {
  for (const unsigned code : {4u, 3u, 0u}) {
    SCOPED_TRACE(code);
    Decoder fresh{std::make_unique<codec::testing::FakeBackend>(log)};
    const auto out = fresh.decode(annex_b({sps(true, 1), kPps, kIdr}, code));
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->color, (media_types::ColorSpace{media_types::Matrix::Bt709, true}));
    const auto* nv12 = std::get_if<media_types::Nv12>(&(*out)->planes);
    ASSERT_NE(nv12, nullptr);
    EXPECT_EQ(nv12->y_stride, 4u);
    // Chroma of a 4x2 picture is 2x1 pairs of U and V, so 4 bytes.
    EXPECT_EQ(nv12->uv.size(), 4u);
  }
}

TEST_F(H264Decoder, ColourFollowsTheNewestSps) {
  EXPECT_EQ(run(annex_b({sps(false, 1), kPps, kIdr})),
            "4x2 ColorSpace { matrix: Bt709, full_range: false }");
  EXPECT_EQ(run(annex_b({sps(true, 5), kPps, kIdr})),
            "4x2 ColorSpace { matrix: Bt601, full_range: true }");
  EXPECT_EQ(decoder.debug(),
            "Decoder { sps: Some(Sps { profile_idc: 66, level_idc: 30, width: 16, height: 16, "
            "color: ColorSpace { matrix: Bt601, full_range: true } }), want_keyframe: false }");
}

TEST_F(H264Decoder, ABadSpsFailsTheUnitAndLeavesTheGateAlone) {
  const Bytes bad_sps = {0x67, 0x42};
  // Before the first keyframe: error, nothing passed, still waiting.
  EXPECT_EQ(run(annex_b({bad_sps, kPps, kIdr})), "h264 decode: SPS ends early");
  EXPECT_TRUE(log->units.empty());
  // The failed SPS wasn't kept, so a bare IDR still finds none.
  EXPECT_EQ(run(annex_b({kIdr})), "none");

  // While decoding: error, then the next slice still decodes.
  EXPECT_EQ(run(annex_b({sps(), kPps, kIdr})),
            "4x2 ColorSpace { matrix: Bt601, full_range: false }");
  EXPECT_EQ(run(annex_b({bad_sps, kSlice})), "h264 decode: SPS ends early");
  EXPECT_EQ(log->units.size(), 1u);
  // Unlike a back end error, a bad SPS doesn't close the gate: the slice needs no new IDR.
  EXPECT_NE(run(annex_b({kSlice})), "none");
  EXPECT_EQ(log->units.size(), 2u);
}

TEST_F(H264Decoder, ABackEndErrorWaitsForTheNextIdr) {
  EXPECT_NE(run(annex_b({sps(), kPps, kIdr})), "none");
  // Queued for the next unit that reaches the fake; without a queued answer it gives a picture.
  log->answers.push_back(std::unexpected(
      codec_h264::decode_error("decode: Invalid data found when processing input")));
  EXPECT_EQ(run(annex_b({kSlice})),
            "h264 decode: decode: Invalid data found when processing input");
  EXPECT_EQ(run(annex_b({kSlice})), "none");
  EXPECT_EQ(run(annex_b({kSlice})), "none");
  // The first keyframe and the failed slice; the two slices after it were dropped at the gate.
  EXPECT_EQ(log->units.size(), 2u);
  EXPECT_NE(run(annex_b({kIdr})), "none");  // the known SPS is enough
  EXPECT_EQ(log->units.size(), 3u);

  // False stands for a unit taken without giving a picture, which is logged but isn't an error.
  log->answers.push_back(false);
  EXPECT_EQ(run(annex_b({kSlice})), "none");
  EXPECT_EQ(log->units.size(), 4u);
}

// A presenter's SPS can claim up to 16,384 a side; past 8,192 the unit is an
// error before the back end sees it, and the stream waits for a keyframe with
// a usable SPS.
TEST_F(H264Decoder, RefusesPicturesLargerThan8192ASide) {
  struct Case {
    // 513 * 16 = 8208 is the first size past the limit and 512 * 16 = 8192 the last within it.
    std::uint32_t width_mbs;
    std::uint32_t height_mbs;
    std::string want;
  } cases[] = {
      {513, 1, "h264 picture 8208x16 is larger than 8192 a side"},
      {1, 513, "h264 picture 16x8208 is larger than 8192 a side"},
      {1024, 1024, "h264 picture 16384x16384 is larger than 8192 a side"},
      {512, 1, "4x2 ColorSpace { matrix: Bt601, full_range: false }"},  // 8192x16 is fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The log is shared by the cases, so the count checked below has to start from zero.
    log->units.clear();
    Decoder fresh{std::make_unique<codec::testing::FakeBackend>(log)};
    // Opens the gate first, so the drops below come from the refusal and not from a fresh decoder.
    EXPECT_EQ(run_on(fresh, annex_b({sps(), kPps, kIdr})),
              "4x2 ColorSpace { matrix: Bt601, full_range: false }");
    codec::testing::SpsFields f;
    f.width_mbs = c.width_mbs;
    f.height_map_units = c.height_mbs;
    EXPECT_EQ(run_on(fresh, annex_b({codec::testing::sps_nal(f), kPps, kIdr})), c.want);
    if (c.want.starts_with("4x2")) {
      continue;
    }
    EXPECT_EQ(log->units.size(), 1u) << "the back end never saw the large SPS";
    EXPECT_EQ(run_on(fresh, annex_b({kSlice})), "none");
    EXPECT_EQ(run_on(fresh, annex_b({kIdr})), "none") << "the earlier SPS was given up too";
    EXPECT_EQ(run_on(fresh, annex_b({sps(), kPps, kIdr})),
              "4x2 ColorSpace { matrix: Bt601, full_range: false }");
  }
}

}  // namespace
}  // namespace codec_h264
