/*
 * Checks blending, both shapes, luminance and the entry contract by drawing into small in-memory
 * frames and reading single pixels back. Expected values are worked out from the coverage
 * formulas, with sample points mostly placed where coverage is exactly none, half or full. Frame
 * supplies the buffer and canvas for the shape tests, while the blend tests work on one bare
 * pixel.
 */
#include "render/draw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace render::draw {
namespace {

// The canvas views the vector of the same object, so a copied Frame would still draw into its
// source's pixels.
struct Frame {
  explicit Frame(std::size_t w, std::size_t h, std::uint32_t fill = 0) : pixels(w * h, fill) {
    canvas = {pixels, w, h};
  }
  std::uint32_t at(std::size_t x, std::size_t y) const { return pixels[y * canvas.width + x]; }
  std::vector<std::uint32_t> pixels;
  Canvas canvas;
};

// Coverage 0.001 passes the a > 0 check, yet 0.256 truncates to weight 0, so it leaves the pixel
// as the non-positive cases do.
TEST(Blend, WeightIsTruncatedCoverageTimes256) {
  struct Case {
    float a;
    std::uint32_t want;
  };
  // Old pixel 0x00102030 blended with (0xF0, 0xE0, 0xD0).
  const Case cases[] = {
      {-1.0f, 0x00102030},                        // untouched
      {0.0f, 0x00102030},  {0.001f, 0x00102030},  // weight 0
      {0.5f, 0x00808080},                       // weight 128: (0x10 * 128 + 0xF0 * 128) >> 8 = 0x80
      {1.0f, 0x00F0E0D0},  {1.7f, 0x00F0E0D0},  // clamped to full colour
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    std::uint32_t p = 0x00102030;
    blend(p, {0xF0, 0xE0, 0xD0}, c.a);
    EXPECT_EQ(p, c.want);
  }
}

// The channel masks drop the old top byte, whatever the weight.
TEST(Blend, TopByteIsAlwaysZero) {
  std::uint32_t p = 0xFF000000;
  blend(p, {1, 2, 3}, 0.5f);
  EXPECT_EQ(p >> 24, 0u);
}

// Radius 0.5 is the smallest that gives the interior full coverage, since that is r + 0.5. Column
// 2 lies 0.5 past the straight part, so 0.5 - 0.5 + 0.5 leaves half.
TEST(RoundedRect, EdgeThroughPixelCentresGetsHalfCoverage) {
  Frame f(10, 10);
  // Left edge at x = 2.5 runs through the centres of column 2.
  rounded_rect(f.canvas, {255, 255, 255}, 2.5f, 0, 5, 10, 0.5f, 1);
  EXPECT_EQ(f.at(1, 5), 0u);
  EXPECT_EQ(f.at(2, 5), 0x007F7F7Fu);  // weight 128: 255 * 128 >> 8
  EXPECT_EQ(f.at(4, 5), 0x00FFFFFFu);
}

TEST(RoundedRect, IsClippedAtTheCanvasEdges) {
  Frame f(8, 8);
  rounded_rect(f.canvas, {255, 0, 0}, -4, -4, 8, 8, 1, 1);
  EXPECT_EQ(f.at(0, 0), 0x00FF0000u);
  EXPECT_EQ(f.at(2, 2), 0x00FF0000u);
  EXPECT_EQ(f.at(4, 4), 0u);
  Frame outside(8, 8);
  rounded_rect(outside.canvas, {255, 0, 0}, 20, -30, 8, 8, 2, 1);
  // At this magnitude a float sum would lose the width of 8.
  rounded_rect(outside.canvas, {255, 0, 0}, -1e9f, 2, 8, 8, 2, 1);
  for (auto p : outside.pixels) {
    ASSERT_EQ(p, 0u);
  }
}

TEST(RoundedRect, RadiusBeyondHalfTheHeightDrawsAPill) {
  Frame f(40, 10);
  rounded_rect(f.canvas, {255, 255, 255}, 0, 0, 40, 10, 100, 1);
  EXPECT_EQ(f.at(20, 0) & 0xFF, 0xFFu);  // straight top edge, full
  EXPECT_EQ(f.at(0, 0), 0u);             // the corner is round
  EXPECT_EQ(f.at(1, 5) & 0xFF, 0xFFu);   // the semicircle's middle row reaches the side
}

// Colour channel value of a ring pixel at angle `deg` clockwise from 12 o'clock.
std::uint32_t ring_at(const Frame& f, float cx, float cy, float r, float deg) {
  const float rad = deg * 3.14159265f / 180;
  // Truncation picks the pixel containing the point, so 90 degrees at radius 30 around (50, 50)
  // reads (80, 50).
  const auto x = static_cast<std::size_t>(cx + r * std::sin(rad));
  const auto y = static_cast<std::size_t>(cy - r * std::cos(rad));
  return f.at(x, y) & 0xFF;
}

// For the quarter arc the nearest samples lie 10 degrees from its ends, about 5 pixels at radius
// 30, well clear of the one-pixel fade. The full rings are sampled at 1 and 359 degrees to catch a
// gap at twelve.
TEST(Ring, ProgressSelectsTheClockwiseArcFromTwelve) {
  struct Case {
    float progress;
    std::vector<float> drawn;
    std::vector<float> empty;
  };
  const Case cases[] = {
      {0.0f, {}, {10, 90, 180, 300}},
      {-0.5f, {}, {10, 90, 180}},
      {0.25f, {10, 45, 80}, {100, 180, 270, 350}},
      {1.0f, {1, 90, 180, 270, 359}, {}},
      {1.5f, {1, 90, 180, 270, 359}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress);
    Frame f(100, 100);
    ring(f.canvas, {255, 255, 255}, 50, 50, 30, 6, c.progress, 1);
    for (float deg : c.drawn) {
      SCOPED_TRACE(deg);
      EXPECT_EQ(ring_at(f, 50, 50, 30, deg), 0xFFu);
    }
    for (float deg : c.empty) {
      SCOPED_TRACE(deg);
      EXPECT_EQ(ring_at(f, 50, 50, 30, deg), 0u);
    }
  }
}

// Columns 49 and 50 have centres half a pixel either side of cx. Rows 15 to 24 cross the whole
// band, including both soft edges.
TEST(Ring, FullRingHasNoSeamAtTwelve) {
  Frame f(100, 100);
  ring(f.canvas, {255, 255, 255}, 50, 50, 30, 6, 1, 1);
  // Mirror pixels left and right of the 12 o'clock line are equal.
  for (std::size_t y = 15; y < 25; ++y) {
    EXPECT_EQ(f.at(49, y), f.at(50, y));
  }
}

// The parts left of and above the canvas have negative coordinates, which must clip to 0 instead
// of wrapping into other rows.
TEST(Ring, NearACornerDrawsOnlyInside) {
  Frame f(20, 20);
  ring(f.canvas, {255, 255, 255}, 1, 1, 10, 4, 1, 1);
  EXPECT_EQ(f.at(11, 1) & 0xFF, 0xFFu);
  EXPECT_EQ(f.at(1, 11) & 0xFF, 0xFFu);
  EXPECT_EQ(f.at(19, 19), 0u);
}

// Black takes the linear segment of the curve; 20 / 255 is about 0.078 and already takes the power
// branch.
TEST(Luminance, FollowsSrgbAndRec709Weights) {
  EXPECT_DOUBLE_EQ(luminance({0, 0, 0}), 0.0);
  EXPECT_NEAR(luminance({255, 255, 255}), 1.0, 1e-12);
  EXPECT_NEAR(luminance({20, 20, 20}), 0.0069954, 1e-6);
  EXPECT_NEAR(luminance({255, 0, 0}), 0.2126, 1e-12);
  EXPECT_NEAR(luminance({128, 128, 128}), 0.2158605, 1e-6);
}

// The death check runs enter() in a child process, so the stop does not end the test run.
TEST(EntryContract, AMismatchedSliceStopsTheProgram) {
  std::vector<std::uint32_t> p(10);
  EXPECT_TRUE(enter(p, 5, 2));
  EXPECT_FALSE(enter({}, 0, 7));
  EXPECT_DEATH(enter(p, 4, 2), "render: frame of 10 pixels drawn as 4 x 2");
}

}  // namespace
}  // namespace render::draw
