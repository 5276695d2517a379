/*
 * Checks the SPS parser against sets built field by field with SpsFields and against hand-written
 * bytes. One table test covers accepted sets and another refused ones; both reduce each result to
 * text through parse_text, so a picture size and an error message compare the same way. Further
 * tests look at the scratch buffer after unescaping and drive the bit reader and the scaling list
 * skipper directly on small runs of bits.
 */
#include "codec/h264_sps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/testing/bit_writer.hpp"
#include "codec/testing/sps_writer.hpp"

namespace codec_h264::sps {
namespace {

using codec::testing::SpsFields;
using media_types::ColorSpace;
using media_types::Matrix;

std::string parse_text(const std::vector<std::uint8_t>& nal) {
  std::vector<std::uint8_t> scratch;
  const auto sps = parse(nal, scratch);
  return sps ? debug(*sps) : std::string(text(sps.error()));
}

Sps want(std::uint8_t profile, std::uint32_t w, std::uint32_t h, ColorSpace c = {}) {
  // Level 30 matches the level SpsFields writes unless a case overrides it.
  return Sps{profile, 30, w, h, c};
}

TEST(SpsParse, SizeAndColourOfWellFormedSets) {
  SpsFields cropped;  // 1920x1088 coded, four rows cut at the bottom
  // Crop order is left, right, top, bottom, counted in units and not in rows. In 4:2:0 frames a
  // unit is two rows, so 4 units turn 1088 into 1080.
  cropped.crop = {{0, 0, 0, 4}};
  SpsFields bt709_full;
  bt709_full.vui = true;
  // Aspect ratio code 255 is followed by an explicit ratio, which the parser has to step over to
  // reach the range and matrix.
  bt709_full.aspect_ratio_255 = true;
  bt709_full.full_range = true;
  bt709_full.matrix_coefficients = 1;
  SpsFields matrix6 = bt709_full;
  matrix6.matrix_coefficients = 6;
  SpsFields range_only;
  range_only.vui = true;
  range_only.full_range = true;
  SpsFields vui_without_signal;
  vui_without_signal.vui = true;
  SpsFields high;  // scaling lists and picture order type 0
  high.profile_idc = 100;
  high.scaling_lists = true;
  high.poc_type = 0;
  SpsFields high444 = high;
  high444.profile_idc = 244;
  high444.chroma_format_idc = 3;
  // No doubling here: 1920 - (1 + 2) = 1917 and 1088 - (3 + 4) = 1081.
  high444.crop = {{1, 2, 3, 4}};  // units of one pixel in 4:4:4
  SpsFields interlaced;           // field pairs: heights and vertical crop units double
  interlaced.frame_mbs_only = false;
  // 34 map units of 16 rows, doubled for the two fields, give 1088; 2 crop units of 4 rows bring
  // it to 1080.
  interlaced.height_map_units = 34;
  interlaced.crop = {{0, 0, 0, 2}};
  interlaced.poc_type = 1;
  SpsFields odd;  // an escape in the payload: 42 00 00 03 01
  odd.level_idc = 0;
  // Id 127 codes as seven zeros, a one and seven zeros, so its first byte is 01. After the zero
  // constraint and level bytes that would read as a start code, which forces the 03 in between.
  odd.sps_id = 127;
  odd.width_mbs = 1;
  odd.height_map_units = 1;

  struct Case {
    const char* name;
    SpsFields fields;
    Sps want;
  };
  Sps odd_want = want(66, 16, 16);
  odd_want.level_idc = 0;
  const Case cases[] = {
      {"plain 1080p", cropped, want(66, 1920, 1080)},
      {"BT.709 full range", bt709_full, want(66, 1920, 1088, {Matrix::Bt709, true})},
      {"matrix 6 is BT.601", matrix6, want(66, 1920, 1088, {Matrix::Bt601, true})},
      {"range without colour description", range_only, want(66, 1920, 1088, {Matrix::Bt601, true})},
      {"VUI without signal type", vui_without_signal, want(66, 1920, 1088)},
      {"high profile, scaling lists", high, want(100, 1920, 1088)},
      {"4:4:4 with twelve lists", high444, want(244, 1917, 1081)},
      {"interlaced", interlaced, want(66, 1920, 1080)},
      {"escaped payload", odd, odd_want},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_text(codec::testing::sps_nal(c.fields)), debug(c.want));
  }
}

TEST(SpsParse, EscapeBytesAreDropped) {
  SpsFields f;
  f.level_idc = 0;
  f.sps_id = 127;
  const std::vector<std::uint8_t> nal = codec::testing::sps_nal(f);
  ASSERT_GE(nal.size(), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(nal.begin() + 1, nal.begin() + 6),
            (std::vector<std::uint8_t>{0x42, 0, 0, 3, 1}));
  std::vector<std::uint8_t> scratch;
  ASSERT_TRUE(parse(nal, scratch).has_value());
  // scratch leaves out the header byte as well as the 03.
  EXPECT_EQ(std::vector<std::uint8_t>(scratch.begin(), scratch.begin() + 4),
            (std::vector<std::uint8_t>{0x42, 0, 0, 1}));
}

TEST(SpsParse, RefusesBrokenSets) {
  SpsFields too_much_crop;
  too_much_crop.width_mbs = 2;
  too_much_crop.crop = {{10, 7, 0, 0}};  // 34 of 32 columns
  SpsFields wide;                        // 16,400 columns after cropping
  wide.width_mbs = 1026;
  wide.crop = {{0, 8, 0, 0}};
  SpsFields widest;  // exactly 16,384 is still fine
  widest.width_mbs = 1024;
  widest.height_map_units = 1;
  SpsFields all_cropped;
  all_cropped.height_map_units = 1;
  // (4 + 4) units of two rows equal the 16 rows exactly, so the crop isn't larger than the picture
  // and the empty result is refused by its size instead.
  all_cropped.crop = {{0, 0, 4, 4}};
  SpsFields huge;  // 2^32 - 1 macroblocks must not wrap around
  huge.width_mbs = 0xFFFFFFFF;

  std::vector<std::uint8_t> truncated = codec::testing::sps_nal({});
  truncated.resize(5);
  // After the level byte come 32 zero bits, one more than a 32-bit code can have. The next array
  // stops at 31 and fails only because its suffix bits are absent.
  std::vector<std::uint8_t> long_golomb = {0x67, 0x42, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x00, 0x80};
  std::vector<std::uint8_t> thirty_one_zeros = {0x67, 0x42, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x01};
  std::vector<std::uint8_t> cycle_runs_out = {0x67, 0x42, 0x00, 0x1e, 0xa0,  // id 0, frame num 0,
                                              0x00, 0x01, 0xff};             // poc 1 ... cycle
  std::vector<std::uint8_t> header_only = {0x67};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> nal;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "empty SPS"},
      {"header only", header_only, "SPS ends early"},
      {"truncated", truncated, "SPS ends early"},
      {"32 leading zeros", long_golomb, "bad Exp-Golomb code in SPS"},
      {"31 leading zeros, then the end", thirty_one_zeros, "SPS ends early"},
      {"offset cycle longer than the payload", cycle_runs_out, "SPS ends early"},
      {"crop wider than the picture", codec::testing::sps_nal(too_much_crop),
       "cropping larger than the picture"},
      {"16,400 columns", codec::testing::sps_nal(wide), "picture size out of range"},
      {"nothing left after cropping", codec::testing::sps_nal(all_cropped),
       "picture size out of range"},
      {"2^32 macroblocks", codec::testing::sps_nal(huge), "picture size out of range"},
      {"16,384 columns", codec::testing::sps_nal(widest), debug(want(66, 16384, 16))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_text(c.nal), c.want);
  }
}

TEST(SpsBits, ExpGolombValues) {
  codec::testing::BitWriter w;
  // 0xFFFFFFFE is the largest value with 31 leading zeros.
  w.ue(0).ue(1).ue(254).ue(0xFFFFFFFE).se(0).se(1).se(-1).se(127).se(-128);
  const std::vector<std::uint8_t> bytes = w.finish();
  Bits bits(bytes);
  EXPECT_EQ(bits.ue(), 0u);
  EXPECT_EQ(bits.ue(), 1u);
  EXPECT_EQ(bits.ue(), 254u);
  EXPECT_EQ(bits.ue(), 0xFFFFFFFEu);
  EXPECT_EQ(bits.se(), 0);
  EXPECT_EQ(bits.se(), 1);
  EXPECT_EQ(bits.se(), -1);
  EXPECT_EQ(bits.se(), 127);
  EXPECT_EQ(bits.se(), -128);
  // The first error sticks, so one check at the end covers the nine reads.
  EXPECT_FALSE(bits.error().has_value());
}

TEST(SpsBits, ScalingListStopsReadingAtAZeroScale) {
  // delta -8 makes the next scale 0: the other 15 entries repeat and read nothing.
  codec::testing::BitWriter w;
  w.se(-8).u(8, 0xAB);
  const std::vector<std::uint8_t> bytes = w.finish();
  Bits bits(bytes);
  ASSERT_TRUE(skip_scaling_list(bits, 16).has_value());
  // Reading the marker byte intact shows that the skipper stopped right after the one delta.
  EXPECT_EQ(bits.u(8), 0xABu);

  const std::vector<std::uint8_t> short_list = {0x80};  // one delta of 0, then nothing
  Bits cut(short_list);
  EXPECT_EQ(skip_scaling_list(cut, 64).error(), Error::EndsEarly);
}

}  // namespace
}  // namespace codec_h264::sps
