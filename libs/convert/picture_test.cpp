/*
 * Checks the conversion to BGRA on pictures of a single colour, where one pixel stands for the
 * whole result. Black and white must come out exactly, from I420 and from NV12; a grid of other
 * colours goes through NV12 and is compared with the equations computed in double precision. The
 * last test gives pictures or buffers with one thing wrong and expects the matching error text.
 * Flat owns the samples that the pictures point into.
 */
#include "convert/picture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace convert {
namespace {

using media_types::ColorSpace;
using media_types::Matrix;
using media_types::Picture;
using Bytes = std::vector<std::uint8_t>;

// A picture of one colour in both layouts, planes exactly as large as needed.
struct Flat {
  // The order matters: v and uv take their sizes from u, which must be built first. The pictures
  // only view these vectors, so a Flat must outlive them. For 3x3, y has 9 bytes, u and v have 4
  // each and uv has 8.
  Bytes y, u, v, uv;
  Flat(std::uint32_t w, std::uint32_t h, std::uint8_t luma, std::uint8_t cb, std::uint8_t cr)
      : y(std::size_t{w} * h, luma),
        u(std::size_t{(w + 1) / 2} * ((h + 1) / 2), cb),
        v(u.size(), cr),
        uv(2 * u.size()) {
    for (std::size_t i = 0; i < u.size(); ++i) {
      uv[2 * i] = cb;
      uv[2 * i + 1] = cr;
    }
  }
  Picture i420(std::uint32_t w, std::uint32_t h, ColorSpace c) const {
    return {media_types::I420{y, u, v, w, (w + 1) / 2}, w, h, c};
  }
  Picture nv12(std::uint32_t w, std::uint32_t h, ColorSpace c) const {
    return {media_types::Nv12{y, uv, w, 2 * ((w + 1) / 2)}, w, h, c};
  }
};

// Every pixel's B, G, R, A, or the error text.
std::string convert(const Picture& p) {
  // The cases expect bytes of 0 or 255, so a byte left at 0x55 shows that it was not written.
  Bytes out(std::size_t{p.width} * p.height * 4, 0x55);
  const auto r = picture_to_bgra(p, out);
  if (!r) {
    return r.error().display();
  }
  for (std::size_t i = 4; i < out.size(); ++i) {
    if (out[i] != out[i % 4]) {
      return "pixels differ";
    }
  }
  return fmt::format("{} {} {} {}", out[0], out[1], out[2], out[3]);
}

TEST(PictureToBgra, UsesThePicturesRangeAndMatrix) {
  struct Case {
    const char* name;
    std::uint8_t y, cb, cr;
    ColorSpace color;
    std::string want;
  };
  // Chroma 128 is neutral, so R, G and B all equal the scaled luma: limited-range 235 gives (235 -
  // 16) / 219 = 1, that is 255.
  const Case cases[] = {
      {"limited white", 235, 128, 128, {Matrix::Bt601, false}, "255 255 255 255"},
      {"full white", 255, 128, 128, {Matrix::Bt601, true}, "255 255 255 255"},
      {"BT.709 black", 16, 128, 128, {Matrix::Bt709, false}, "0 0 0 255"},
      {"full black", 0, 128, 128, {Matrix::Bt709, true}, "0 0 0 255"},
  };
  for (const Case& c : cases) {
    // Odd sizes need the chroma size rounded up, and a width of 33 leaves one pixel over after 32,
    // which tests the end of a row in libyuv's vector code.
    for (const auto& [w, h] : {std::pair{2u, 2u}, std::pair{3u, 3u}, std::pair{33u, 5u}}) {
      SCOPED_TRACE(fmt::format("{} {}x{}", c.name, w, h));
      const Flat flat(w, h, c.y, c.cb, c.cr);
      EXPECT_EQ(convert(flat.i420(w, h, c.color)), c.want);
      EXPECT_EQ(convert(flat.nv12(w, h, c.color)), c.want);
    }
  }
}

// R, G, B from the ITU-R equations in double precision, each 0..255; empty
// for samples outside the RGB cube.
std::optional<std::array<double, 3>> reference_rgb(int y, int cb, int cr, ColorSpace c) {
  const double kr = c.matrix == Matrix::Bt709 ? 0.2126 : 0.299;
  const double kb = c.matrix == Matrix::Bt709 ? 0.0722 : 0.114;
  const double luma = c.full_range ? y / 255.0 : (y - 16) / 219.0;
  const double pb = c.full_range ? (cb - 128) / 255.0 : (cb - 128) / 224.0;
  const double pr = c.full_range ? (cr - 128) / 255.0 : (cr - 128) / 224.0;
  const double r = luma + 2 * (1 - kr) * pr;
  const double b = luma + 2 * (1 - kb) * pb;
  // Luma is kr * R + kg * G + kb * B with kr + kg + kb = 1; this solves it for G.
  const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
  // The converter clamps such colours to 0..255, so comparing them with the plain equations would
  // show differences that are not rounding.
  if (std::min({r, g, b}) < 0 || std::max({r, g, b}) > 1) {
    return std::nullopt;
  }
  return std::array<double, 3>{r * 255, g * 255, b * 255};
}

TEST(PictureToBgra, FollowsTheEquationsOfEachMatrixAndRange) {
  const ColorSpace spaces[] = {
      {Matrix::Bt601, false}, {Matrix::Bt601, true}, {Matrix::Bt709, false}, {Matrix::Bt709, true}};
  for (const ColorSpace& c : spaces) {
    double worst = 0;
    for (int y = 16; y <= 235; y += 17) {
      for (int cb = 16; cb <= 240; cb += 28) {
        for (int cr = 16; cr <= 240; cr += 28) {
          const Flat flat(2, 2, static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(cb),
                          static_cast<std::uint8_t>(cr));
          Bytes out(16);
          ASSERT_TRUE(picture_to_bgra(flat.nv12(2, 2, c), out).has_value());
          EXPECT_EQ(out[3], 255);
          const auto want = reference_rgb(y, cb, cr, c);
          for (int i = 0; i < 3 && want; ++i) {
            // `want` is in the order R, G, B and `out` in B, G, R, hence 2 - i: red, at i = 0, is
            // read from out[2].
            worst = std::max(worst, std::abs(out[2 - i] - (*want)[i]));
          }
        }
      }
    }
    SCOPED_TRACE(media_types::debug(c));
    // Fixed-point rounding; libyuv caps the Cb-to-blue gain of limited-range
    // BT.709 at 2.0 (of 2.11), so strong blues there come out a little dim.
    const bool capped_gain = c == ColorSpace{Matrix::Bt709, false};
    // At Cb 212, 84 above neutral, the missing 0.11 of gain costs about 9 levels, which the limit
    // of 11 allows. The grid's Cb 240 adds nothing here, as none of its colours lies inside the
    // RGB cube.
    EXPECT_LT(worst, capped_gain ? 11.0 : 4.0);
  }
}

TEST(PictureToBgra, RefusesPlanesOrBuffersTooSmallForThePicture) {
  const Flat flat(4, 4, 100, 128, 128);
  const ColorSpace c;
  Bytes out(4 * 4 * 4);
  Picture short_luma = flat.nv12(4, 4, c);
  // One byte short: 4x4 needs 4 * 3 + 4 = 16 luma bytes. The v plane below is cut in the same way,
  // from 4 bytes to 3.
  std::get<media_types::Nv12>(short_luma.planes).y = std::span(flat.y).first(15);
  Picture narrow_stride = flat.i420(4, 4, c);
  std::get<media_types::I420>(narrow_stride.planes).uv_stride = 1;
  Picture short_chroma = flat.i420(4, 4, c);
  std::get<media_types::I420>(short_chroma.planes).v = std::span(flat.v).first(3);
  Picture odd_nv12 = flat.nv12(3, 3, c);  // chroma rows of 4 bytes needed, stride 3 given
  std::get<media_types::Nv12>(odd_nv12.planes).uv_stride = 3;
  // The size is refused before the planes are looked at, so this case expects the size error.
  Picture empty = flat.nv12(0, 4, c);

  struct Case {
    const char* name;
    Picture picture;
    std::size_t out_size;
    std::string want;
  };
  const Case cases[] = {
      {"short luma", short_luma, out.size(),
       "color conversion failed: planes smaller than the picture"},
      {"chroma stride", narrow_stride, out.size(),
       "color conversion failed: planes smaller than the picture"},
      {"short chroma", short_chroma, out.size(),
       "color conversion failed: planes smaller than the picture"},
      {"odd NV12 width", odd_nv12, out.size(),
       "color conversion failed: planes smaller than the picture"},
      {"no width", empty, out.size(), "color conversion failed: picture size out of range"},
      {"small destination", flat.nv12(4, 4, c), out.size() - 1,
       "color conversion failed: destination smaller than the picture"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = picture_to_bgra(k.picture, std::span(out).first(k.out_size));
    // ASSERT, not EXPECT: error() must not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), k.want);
  }
}

}  // namespace
}  // namespace convert
