#pragma once
// The frame buffer every screen draws into, its colour, the one blend rule and
// the two anti-aliased shapes (rounded rectangle, ring with progress arc).
#include <cstddef>
#include <cstdint>
#include <span>

namespace render::draw {

// An 8-bit sRGB colour; drawing never takes it to linear light.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend bool operator==(const Rgb&, const Rgb&) = default;
  // 0x00RRGGBB, the frame buffer's pixel form.
  std::uint32_t pixel() const { return (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b; }
};

// Borrows a frame of width x height pixels, 0x00RRGGBB, rows without padding.
struct Canvas {
  std::span<std::uint32_t> pixels;
  std::size_t width = 0;
  std::size_t height = 0;

  std::uint32_t& at(std::size_t x, std::size_t y) { return pixels[y * width + x]; }
};

// Entry contract of every top-level draw: the slice holds exactly width x height
// pixels, else the program stops (a caller's bug). Returns false when there is
// nothing to draw (width or height 0).
bool enter(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height);

// Blends `color` into `pixel` with coverage `a`: weight trunc(min(a, 1) x 256),
// straight 8-bit arithmetic; a <= 0 leaves the pixel as it is.
void blend(std::uint32_t& pixel, Rgb color, float a);

// An anti-aliased filled rectangle with rounded corners, clipped to the canvas.
void rounded_rect(Canvas& canvas, Rgb color, float x, float y, float w, float h, float radius,
                  float alpha);

// An anti-aliased ring around (cx, cy); with progress below 1 only the
// clockwise arc from 12 o'clock covering that fraction; nothing at progress <= 0.
void ring(Canvas& canvas, Rgb color, float cx, float cy, float radius, float thickness,
          float progress, float alpha);

// Relative luminance (Rec. 709 weights over linearised sRGB), 0..1.
double luminance(Rgb color);

}  // namespace render::draw
