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

// Blends a 0x00RRGGBB colour into `pixel` with an integer weight 0..256:
// (old x (256 - w) + colour x w) >> 8 per channel. Red and blue share one
// multiply; no lane can carry into the next (255 x 256 < 65536).
inline void blend_weight(std::uint32_t& pixel, std::uint32_t color, std::uint32_t w) {
  const std::uint32_t keep = 256 - w;
  const std::uint32_t old = pixel;
  const std::uint32_t rb = (((old & 0xFF00FF) * keep + (color & 0xFF00FF) * w) >> 8) & 0xFF00FF;
  const std::uint32_t g = (((old & 0xFF00) * keep + (color & 0xFF00) * w) >> 8) & 0xFF00;
  pixel = rb | g;
}

// Blends `color` into `pixel` with coverage `a`: weight trunc(min(a, 1) x 256),
// straight 8-bit arithmetic; a <= 0 leaves the pixel as it is. Inline: it runs
// for every covered pixel of every glyph and shape.
inline void blend(std::uint32_t& pixel, Rgb color, float a) {
  if (!(a > 0.0f)) {
    return;
  }
  blend_weight(pixel, color.pixel(), static_cast<std::uint32_t>((a < 1.0f ? a : 1.0f) * 256.0f));
}

// An anti-aliased filled rectangle with rounded corners, clipped to the canvas.
void rounded_rect(Canvas& canvas, Rgb color, float x, float y, float w, float h, float radius,
                  float alpha);

// An anti-aliased ring around (cx, cy); with progress below 1 only the
// clockwise arc from 12 o'clock covering that fraction; nothing at progress <= 0.
void ring(Canvas& canvas, Rgb color, float cx, float cy, float radius, float thickness,
          float progress, float alpha);

// The layout unit of every screen: min(W, H x 16/9) / 100, so a window wider
// than 16:9 takes it from its height and a narrower one from its width.
inline float unit(float width, float height) {
  const float by_height = height * 16.0f / 9.0f;
  return (width < by_height ? width : by_height) / 100.0f;
}

// Relative luminance (Rec. 709 weights over linearised sRGB), 0..1.
double luminance(Rgb color);

}  // namespace render::draw
