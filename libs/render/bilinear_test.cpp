#include "render/bilinear.hpp"

#include <gtest/gtest.h>

#include "render/testing/pictures.hpp"

namespace render::bilinear {
namespace {

// Smooth areas, hard edges, noise and a varying alpha: rounding shows on all.
using testing::picture;

// Turns AVX2 off for its lifetime; it comes back on however the test ends,
// a failed ASSERT included, so later tests keep the machine's own path.
class Avx2Off {
 public:
  explicit Avx2Off(bool off) { avx2_off_for_testing(off); }
  ~Avx2Off() { avx2_off_for_testing(false); }
  Avx2Off(const Avx2Off&) = delete;
  Avx2Off& operator=(const Avx2Off&) = delete;
};

// Also: the opaque window copy is the scaled picture, alpha dropped, and
// nothing beside it is touched.
TEST(Bilinear, MatchesTheReferenceResamplerWithinOneLevel) {
  struct Size {
    std::uint32_t sw, sh, dw, dh;
  };
  // Video shapes down and up, odd widths (the last pixel of a row on its
  // own), identity, one-pixel sources and targets, strong reductions.
  const Size sizes[] = {
      {1920, 1080, 1280, 720}, {480, 270, 1279, 719}, {97, 61, 40, 33}, {40, 30, 123, 77},
      {50, 50, 50, 50},        {1, 1, 5, 3},          {7, 1, 2, 1},     {3, 9, 1, 1},
      {640, 360, 9, 5},        {2, 2, 3, 3}};
  resample::Resampler reference;
  // Both SIMD widths where the machine has AVX2 (one pass otherwise).
  for (const bool avx2_off : {false, true}) {
    const Avx2Off guard(avx2_off);
    Scaler scaler;
    for (const auto& s : sizes) {
      SCOPED_TRACE(::testing::Message() << s.sw << "x" << s.sh << " to " << s.dw << "x" << s.dh
                                        << (avx2_off ? " without AVX2" : ""));
      const auto src = picture(s.sw, s.sh);
      std::vector<std::uint8_t> ours(std::size_t{s.dw} * s.dh * 4);
      std::vector<std::uint8_t> want(ours.size());
      // The window copy goes to rows three pixels wider than the picture.
      const std::size_t stride = s.dw + 3;
      std::vector<std::uint32_t> window(stride * s.dh, 0xDEADBEEF);
      ASSERT_TRUE(scaler.resize({src, s.sw, s.sh}, s.dw, s.dh, ours, window.data(), stride));
      ASSERT_TRUE(reference.resize({src, s.sw, s.sh}, s.dw, s.dh, want,
                                   {resample::Filter::Bilinear, false, {}}));
      int worst = 0;
      for (std::size_t i = 0; i < ours.size(); ++i) {
        worst = std::max(worst, std::abs(int(ours[i]) - int(want[i])));
      }
      EXPECT_LE(worst, 1);
      for (std::size_t y = 0; y < s.dh; ++y) {
        for (std::size_t x = 0; x < stride; ++x) {
          std::uint32_t want_px = 0xDEADBEEF;
          if (x < s.dw) {
            const std::uint8_t* p = &ours[(y * s.dw + x) * 4];
            want_px = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
          }
          ASSERT_EQ(window[y * stride + x], want_px) << "at " << x << ", " << y;
        }
      }
    }
  }
}

// Runs of rows made apart, each with its own ring, must join seamlessly:
// a ring that starts mid-picture reads the rows the taps above it need.
TEST(Bilinear, RowsMadeInPartsEqualOneResize) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
    std::vector<std::uint32_t> cuts;  // where one run ends and the next begins
  };
  const Case cases[] = {
      {1920, 1080, 1280, 719, {359}},     // down, odd height, split near the middle
      {97, 61, 333, 201, {1, 100, 200}},  // up, runs of one row at both ends
      {640, 360, 41, 23, {11, 12}},       // strong reduction, many taps a row
      {5, 300, 5, 7, {3}},                // only the height changes
  };
  Scaler whole;
  Scaler parts;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh);
    const auto src = picture(c.sw, c.sh);
    std::vector<std::uint8_t> want(std::size_t{c.dw} * c.dh * 4);
    ASSERT_TRUE(whole.resize({src, c.sw, c.sh}, c.dw, c.dh, want));
    std::vector<std::uint8_t> got(want.size(), 0xEE);
    std::vector<std::uint32_t> window(std::size_t{c.dw} * c.dh, 0xDEADBEEF);
    ASSERT_TRUE(parts.plan({src, c.sw, c.sh}, c.dw, c.dh, got.size()));
    std::vector<std::uint32_t> ends = c.cuts;
    ends.push_back(c.dh);
    std::uint32_t y0 = 0;
    for (const std::uint32_t y1 : ends) {
      Scaler::RowRing ring;  // a fresh ring per run, as a second thread has
      parts.rows({src, c.sw, c.sh}, y0, y1, got.data(), window.data(), c.dw, ring);
      y0 = y1;
    }
    ASSERT_EQ(got, want);
    for (std::size_t i = 0; i < window.size(); ++i) {
      const std::uint8_t* p = &want[i * 4];
      ASSERT_EQ(window[i], std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]) << i;
    }
  }
}

TEST(Bilinear, FlatPictureStaysExactlyFlat) {
  std::vector<std::uint8_t> src(std::size_t{192} * 108 * 4);
  for (std::size_t i = 0; i < src.size(); i += 4) {
    src[i] = 1, src[i + 1] = 128, src[i + 2] = 250, src[i + 3] = 255;
  }
  Scaler scaler;
  for (const auto& [dw, dh] : {std::pair{128u, 72u}, {577u, 325u}, {13u, 7u}}) {
    std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
    ASSERT_TRUE(scaler.resize({src, 192, 108}, dw, dh, out));
    for (std::size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 1);
      ASSERT_EQ(out[i + 1], 128);
      ASSERT_EQ(out[i + 2], 250);
      ASSERT_EQ(out[i + 3], 255);
    }
  }
}

TEST(Bilinear, RefusesEmptySizesAndShortBuffers) {
  const auto src = picture(4, 4);
  std::vector<std::uint8_t> out(2 * 2 * 4);
  Scaler scaler;
  struct Case {
    const char* name;
    resample::Source source;
    std::uint32_t dw, dh;
    std::size_t out_size;
  };
  const Case cases[] = {
      {"empty source", {src, 0, 4}, 2, 2, out.size()},
      {"empty target", {src, 4, 4}, 0, 2, out.size()},
      {"short source", {std::span(src).first(src.size() - 1), 4, 4}, 2, 2, out.size()},
      {"short target", {src, 4, 4}, 2, 2, out.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = scaler.resize(c.source, c.dw, c.dh, std::span(out).first(c.out_size));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::Scale);
  }
}

}  // namespace
}  // namespace render::bilinear
