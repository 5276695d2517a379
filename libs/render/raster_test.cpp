/*
 * Compares resize_raster with stb_image_resize for grey, grey and alpha, RGB and RGBA pictures of
 * 8 and 16 bits, then checks alpha weighting against known values and the refusal of malformed
 * input. Sources come from raster_picture or are filled by hand. Results are read back through
 * sample(), which hides the depth from the checks.
 */
#include "render/raster.hpp"

#include <gtest/gtest.h>

#include <cstring>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize.h>

#include "render/testing/pictures.hpp"

namespace render::resample {
namespace {

using image::Raster;
using testing::raster_picture;

// `i` counts samples, not bytes, so 16-bit sample 3 sits at bytes 6 and 7. memcpy reads it in the
// machine's order without asking the byte buffer for alignment.
std::uint32_t sample(const Raster& r, std::size_t i) {
  if (r.depth == 8) {
    return r.samples[i];
  }
  std::uint16_t v = 0;
  std::memcpy(&v, &r.samples[i * 2], 2);
  return v;
}

// Loops over the size and channels of `a`, so `b` must hold at least as many samples. Subtracting
// the smaller from the larger keeps the unsigned difference from wrapping.
std::uint32_t worst_difference(const Raster& a, const Raster& b) {
  std::uint32_t worst = 0;
  const std::size_t n = std::size_t{a.width} * a.height * a.channels;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = sample(a, i);
    const auto y = sample(b, i);
    worst = std::max(worst, x > y ? x - y : y - x);
  }
  return worst;
}

TEST(ResizeRaster, AgreesWithStbImageResizeInEveryLayout) {
  for (std::uint8_t depth : {8, 16}) {
    for (std::uint8_t channels = 1; channels <= 4; ++channels) {
      // The first size shrinks both axes, the second enlarges both.
      for (auto [sw, sh, dw, dh] : {std::array<std::uint32_t, 4>{97, 61, 40, 33},
                                    std::array<std::uint32_t, 4>{40, 30, 123, 77}}) {
        SCOPED_TRACE(::testing::Message()
                     << int(channels) << " channels of " << int(depth) << " bits, " << sw << "x"
                     << sh << " to " << dw << "x" << dh);
        const Raster src = raster_picture(sw, sh, channels, depth);
        auto ours = resize_raster(src, dw, dh, Filter::CatmullRom);
        ASSERT_TRUE(ours.has_value());
        EXPECT_EQ(ours->channels, channels);
        EXPECT_EQ(ours->depth, depth);
        Raster theirs{dw, dh, channels, depth, std::vector<std::uint8_t>(ours->samples.size())};
        // stb takes the index of the alpha channel, here the last: 1 for grey and alpha, 3 for
        // RGBA.
        const int alpha = src.has_alpha() ? channels - 1 : STBIR_ALPHA_CHANNEL_NONE;
        const int done =
            depth == 8 ? stbir_resize_uint8_generic(
                             src.samples.data(), int(sw), int(sh), 0, theirs.samples.data(),
                             int(dw), int(dh), 0, channels, alpha, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr)
                       : stbir_resize_uint16_generic(
                             reinterpret_cast<const std::uint16_t*>(src.samples.data()), int(sw),
                             int(sh), 0, reinterpret_cast<std::uint16_t*>(theirs.samples.data()),
                             int(dw), int(dh), 0, channels, alpha, 0, STBIR_EDGE_CLAMP,
                             STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
        ASSERT_TRUE(done);
        // Two 8-bit levels, in the depth's own steps.
        EXPECT_LE(worst_difference(*ours, theirs), depth == 8 ? 2u : 2u * 257);
      }
    }
  }
}

TEST(ResizeRaster, KeepsSixteenBitLevelsAndColourOutOfTransparentPixels) {
  // Grey and alpha: transparent white columns between opaque grey 0x1234 ones.
  Raster src{8, 3, 2, 16, std::vector<std::uint8_t>(8 * 3 * 4)};
  for (std::size_t px = 0; px < 24; ++px) {
    const bool clear = px % 2 == 0;
    const std::uint16_t s[2] = {std::uint16_t(clear ? 0xFFFF : 0x1234),
                                std::uint16_t(clear ? 0 : 0xFFFF)};
    std::memcpy(&src.samples[px * 4], s, 4);
  }
  for (Filter f : {Filter::Bilinear, Filter::CatmullRom, Filter::Lanczos3}) {
    SCOPED_TRACE(int(f));
    auto out = resize_raster(src, 3, 2, f);
    ASSERT_TRUE(out.has_value());
    for (std::size_t px = 0; px < 6; ++px) {
      // Grey is the first sample of each pair. One step in 65535 is tight enough to catch a detour
      // through 8 bits: 0x1234 is 4660, and the nearest 8-bit level, 18, widens to 4626.
      EXPECT_NEAR(sample(*out, px * 2), 0x1234, 1) << px;
    }
  }
}

TEST(ResizeRaster, RefusesBadInput) {
  const Raster ok = raster_picture(10, 10, 3, 16);
  struct Case {
    const char* name;
    Raster src;
    std::uint32_t dw, dh;
  };
  Raster five = ok;
  five.channels = 5;
  Raster twelve = ok;
  twelve.depth = 12;
  Raster short_buffer = ok;
  // One byte under the 600 that 10 x 10 pixels of three two-byte channels take.
  short_buffer.samples.pop_back();
  Raster empty = ok;
  // The buffer keeps its 600 bytes, so only the zero width is wrong.
  empty.width = 0;
  const Case cases[] = {{"five channels", five, 5, 5},
                        {"12 bits", twelve, 5, 5},
                        {"short buffer", short_buffer, 5, 5},
                        {"empty source", empty, 5, 5},
                        {"empty target", ok, 0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = resize_raster(c.src, c.dw, c.dh, Filter::Lanczos3);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, Error::Kind::Scale);
  }
}

}  // namespace
}  // namespace render::resample
