/*
 * Compares Resampler with stb_image_resize on noisy pictures, then pins properties that can be
 * stated outright: a crop keeps outside pixels out, transparent colour does not bleed, flat and
 * same-size pictures come back unchanged, and bad input gives Kind::Scale. The scaling tests build
 * a source in memory, call resize() into a buffer they sized themselves and compare bytes. stb is
 * the reference for Bilinear and Catmull-Rom; Lanczos3 is covered by the property tests.
 */
#include "render/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

#include "render/testing/pictures.hpp"

namespace render::resample {
namespace {

// A picture with smooth areas, hard edges and noise, alpha varying; the
// checkerboard stays off the extremes.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, bool opaque) {
  return testing::picture(w, h, {.dark = 20, .light = 230, .opaque = opaque});
}

struct Size {
  std::uint32_t sw, sh, dw, dh;
};

// Includes an unchanged size, a halving, a change of one axis (120 x 90 to 160 x 90) and a single
// pixel, where every tap folds onto index 0. 300 x 200 to 7 x 5 has the longest tap lists:
// Catmull-Rom reaches about 86 source columns to each side.
const Size kSizes[] = {{64, 48, 64, 48}, {64, 48, 32, 24}, {97, 61, 40, 33},   {40, 30, 123, 77},
                       {300, 200, 7, 5}, {50, 50, 51, 49}, {120, 90, 160, 90}, {1, 1, 5, 3}};

// Widens to int before subtracting, so the sign survives for abs. `b` must be at least as long as
// `a`.
int worst_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  }
  return worst;
}

TEST(Resampler, AgreesWithStbImageResizeWithinTwoLevels) {
  struct Kernel {
    Filter ours;
    stbir_filter theirs;
  };
  const Kernel kernels[] = {{Filter::Bilinear, STBIR_FILTER_TRIANGLE},
                            {Filter::CatmullRom, STBIR_FILTER_CATMULLROM}};
  Resampler resampler;  // one instance for all, as the video view keeps one
  for (const auto& k : kernels) {
    // Sizes change between calls on the same instance, so a table, ring slot or row left over from
    // the previous one would show as a difference.
    for (const auto& s : kSizes) {
      for (bool premultiply : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << int(k.ours) << ": " << s.sw << "x" << s.sh << " to " << s.dw << "x" << s.dh
                     << " premultiplied " << premultiply);
        const auto src = picture(s.sw, s.sh, false);
        std::vector<std::uint8_t> ours(std::size_t{s.dw} * s.dh * 4);
        std::vector<std::uint8_t> theirs(ours.size());
        ASSERT_TRUE(
            resampler.resize({src, s.sw, s.sh}, s.dw, s.dh, ours, {k.ours, premultiply, {}}));
        // Naming channel 3 as alpha makes stb weight colour as premultiply does; with none, the
        // four channels are filtered independently.
        ASSERT_TRUE(stbir_resize_uint8_generic(
            src.data(), int(s.sw), int(s.sh), 0, theirs.data(), int(s.dw), int(s.dh), 0, 4,
            premultiply ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, k.theirs,
            STBIR_COLORSPACE_LINEAR, nullptr));
        EXPECT_LE(worst_difference(ours, theirs), 2);
      }
    }
  }
}

TEST(Resampler, CropScalesOnlyTheRectangle) {
  // Stripes: red rows at the top and bottom eighth, green between; cropping
  // 4:3 to 16:9 removes exactly those strips.
  const std::uint32_t w = 64, h = 48;
  std::vector<std::uint8_t> src(w * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool strip = y < 6 || y >= 42;
      std::uint8_t* p = &src[(y * w + x) * 4];
      p[0] = strip ? 255 : 0, p[1] = strip ? 0 : 255, p[2] = 0, p[3] = 255;
    }
  }
  // 64 columns at 32:18 leave 36 rows, so 12 go, 6 from each end.
  const Crop crop = cover_crop(w, h, 32, 18);
  EXPECT_DOUBLE_EQ(crop.x, 0);
  EXPECT_DOUBLE_EQ(crop.y, 6);
  EXPECT_DOUBLE_EQ(crop.width, 64);
  EXPECT_DOUBLE_EQ(crop.height, 36);
  std::vector<std::uint8_t> out(32 * 18 * 4);
  Resampler r;
  // The first target row is centred on 7 and its taps start at row 5, a red one. Pure green shows
  // that this tap was folded onto row 6.
  ASSERT_TRUE(r.resize({src, w, h}, 32, 18, out, {Filter::Bilinear, false, crop}));
  for (std::size_t i = 0; i < out.size(); i += 4) {
    ASSERT_EQ(out[i], 0) << i;
    ASSERT_EQ(out[i + 1], 255) << i;
  }
}

TEST(Resampler, CoverCropOfAWidePictureTrimsBothSides) {
  const Crop crop = cover_crop(400, 100, 16, 9);
  EXPECT_NEAR(crop.width, 177.777, 1e-3);
  EXPECT_NEAR(crop.x, (400 - crop.width) / 2, 1e-9);
  EXPECT_DOUBLE_EQ(crop.y, 0);
}

TEST(Resampler, PremultipliedScalingKeepsColourOutOfTransparentPixels) {
  // A transparent magenta pixel next to opaque grey must not tint it.
  const std::uint32_t w = 8, h = 1;
  std::vector<std::uint8_t> src(w * 4);
  for (std::uint32_t x = 0; x < w; ++x) {
    std::uint8_t* p = &src[x * 4];
    // Magenta has alpha 0 and adds nothing to the weighted sums. Grey 100 times its coverage,
    // divided by that coverage, is 100 again; the tolerance of 1 is for rounding.
    const bool clear = x % 2 == 0;
    p[0] = clear ? 255 : 100, p[1] = clear ? 0 : 100, p[2] = clear ? 255 : 100;
    p[3] = clear ? 0 : 255;
  }
  for (Filter f : {Filter::Bilinear, Filter::CatmullRom, Filter::Lanczos3}) {
    SCOPED_TRACE(int(f));
    std::vector<std::uint8_t> out(3 * 4);
    Resampler r;
    ASSERT_TRUE(r.resize({src, w, h}, 3, 1, out, {f, true, {}}));
    for (int x = 0; x < 3; ++x) {
      EXPECT_NEAR(out[x * 4 + 0], 100, 1);
      EXPECT_NEAR(out[x * 4 + 1], 100, 1);
      EXPECT_NEAR(out[x * 4 + 2], 100, 1);
    }
  }
}

TEST(Resampler, EveryKernelKeepsAFlatPictureFlatAndTheSameSizeIdentical) {
  const auto src = picture(33, 21, true);
  for (Filter f : {Filter::Bilinear, Filter::CatmullRom, Filter::Lanczos3}) {
    SCOPED_TRACE(int(f));
    std::vector<std::uint8_t> same(src.size());
    Resampler r;
    // At equal size the target centres fall on source centres, where each kernel is 1, and 0 at
    // other whole distances apart from float error, so the bytes must match exactly.
    ASSERT_TRUE(r.resize({src, 33, 21}, 33, 21, same, {f, false, {}}));
    EXPECT_EQ(same, src);
    // Alpha is 77 too, so colour goes through the weighting and back: 77 * 77 / 255 is 23.25, and
    // times 255 / 77 gives 77.
    const std::vector<std::uint8_t> flat(40 * 30 * 4, 77);
    for (auto [dw, dh] : {std::pair{13u, 9u}, {101u, 71u}}) {
      std::vector<std::uint8_t> out(dw * dh * 4);
      ASSERT_TRUE(r.resize({flat, 40, 30}, dw, dh, out, {f, true, {}}));
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto v) { return v == 77; }));
    }
  }
}

TEST(Resampler, RefusesBadInput) {
  const std::vector<std::uint8_t> src(10 * 10 * 4);
  // These 100 bytes fit 5 x 5 pixels; the 6 x 5 case needs 120.
  std::vector<std::uint8_t> out(5 * 5 * 4);
  struct Case {
    const char* name;
    Source source;
    std::uint32_t dw, dh;
    std::optional<Crop> crop;
  };
  const Case cases[] = {
      {"short source", {std::span(src).first(399), 10, 10}, 5, 5, {}},
      {"empty source", {src, 0, 10}, 5, 5, {}},
      {"empty target", {src, 10, 10}, 0, 5, {}},
      {"target too big for the buffer", {src, 10, 10}, 6, 5, {}},
      {"crop outside", {src, 10, 10}, 5, 5, Crop{5, 5, 6, 2}},
      {"crop empty", {src, 10, 10}, 5, 5, Crop{1, 1, 0, 2}},
      {"crop not a number", {src, 10, 10}, 5, 5, Crop{NAN, 1, 2, 2}},
  };
  Resampler r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = r.resize(c.source, c.dw, c.dh, out, {Filter::Lanczos3, true, c.crop});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Error::Kind::Scale);
    EXPECT_TRUE(result.error().text().starts_with("scaling background: "));
  }
}

}  // namespace
}  // namespace render::resample
