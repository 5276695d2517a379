/*
 * Rasterises anti-aliased shapes straight into a borrowed frame and computes the luminance of a
 * colour. Both shapes follow one path: clip() turns the bounding box into pixel ranges inside the
 * canvas, each pixel centre's distance to the outline becomes a coverage from 0 to 1, and coverage
 * times alpha is blended in. The loops index the buffer without further checks, so they rely on
 * the canvas dimensions matching its span, which enter() establishes beforehand.
 */
#include "render/draw.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace render::draw {

bool enter(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height) {
  // Multiplication overflow would let a short buffer pass; refuse it as a mismatch.
  std::size_t need = 0;
  if (__builtin_mul_overflow(width, height, &need) || pixels.size() != need) {
    base::fail("render",
               fmt::format("frame of {} pixels drawn as {} x {}", pixels.size(), width, height));
  }
  // An empty span with a zero dimension passes the size check, so it ends here as "nothing to
  // draw".
  return width != 0 && height != 0;
}

namespace {

// [first, last) of the pixel indices from floor(lo) to before ceil(hi), clipped to 0..size.
struct Span {
  std::int64_t first;
  std::int64_t last;
};

// Clamping happens in double before the cast, because converting an out-of-range double to an
// integer is undefined; NaN would survive the clamp, hence the early empty span. With lo 2.5, hi
// 7.5 and size 10 the result is {2, 8}; a box wholly outside gives first >= last.
Span clip(double lo, double hi, std::size_t size) {
  if (std::isnan(lo) || std::isnan(hi)) {
    return {0, 0};
  }
  const double n = static_cast<double>(size);
  const double f = std::clamp(std::floor(lo), 0.0, n);
  const double l = std::clamp(std::ceil(hi), 0.0, n);
  return {static_cast<std::int64_t>(f), static_cast<std::int64_t>(l)};
}

}  // namespace

void rounded_rect(Canvas& canvas, Rgb color, float x, float y, float w, float h, float radius,
                  float alpha) {
  // A 40 x 10 box with radius 100 gets r = 5; a negative radius becomes 0.
  const float r = std::max(std::min({radius, w / 2, h / 2}), 0.0f);
  const float cx = x + w / 2;
  const float cy = y + h / 2;
  const Span rows = clip(y, double{y} + h, canvas.height);
  const Span cols = clip(x, double{x} + w, canvas.width);
  if (rows.first >= rows.last || cols.first >= cols.last) {
    return;
  }
  // Distances past the straight parts, per column; most of a panel has
  // dx = dy = 0 and so one coverage, blended by its weight directly.
  std::vector<float> dxs(static_cast<std::size_t>(cols.last - cols.first));
  for (std::int64_t px = cols.first; px < cols.last; ++px) {
    dxs[static_cast<std::size_t>(px - cols.first)] =
        std::max(std::abs(static_cast<float>(px) + 0.5f - cx) - (w / 2 - r), 0.0f);
  }
  // This is the coverage formula of the loop at d = 0. The cap at 1 keeps the weight within 256,
  // or `256 - w` in blend_weight() would wrap.
  const float inner = std::clamp(r + 0.5f, 0.0f, 1.0f) * alpha;
  const std::uint32_t inner_weight =
      inner > 0.0f ? static_cast<std::uint32_t>(std::min(inner, 1.0f) * 256.0f) : 0;
  const std::uint32_t packed = color.pixel();
  for (std::int64_t py = rows.first; py < rows.last; ++py) {
    const float dy = std::max(std::abs(static_cast<float>(py) + 0.5f - cy) - (h / 2 - r), 0.0f);
    std::uint32_t* line = &canvas.at(0, static_cast<std::size_t>(py));
    for (std::int64_t px = cols.first; px < cols.last; ++px) {
      const float dx = dxs[static_cast<std::size_t>(px - cols.first)];
      if (dx == 0.0f && dy == 0.0f) {
        blend_weight(line[px], packed, inner_weight);
        continue;
      }
      const float d = std::sqrt(dx * dx + dy * dy);
      blend(line[px], color, std::clamp(r - d + 0.5f, 0.0f, 1.0f) * alpha);
    }
  }
}

void ring(Canvas& canvas, Rgb color, float cx, float cy, float radius, float thickness,
          float progress, float alpha) {
  // Written as a negation so that NaN returns too.
  if (!(progress > 0.0f)) {
    return;
  }
  constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
  const float half = thickness / 2;
  const float extent = radius + half + 1;
  // Inclusive bounds, so the end is one past ceil().
  const Span rows = clip(cy - extent, std::ceil(double{cy} + extent) + 1, canvas.height);
  const Span cols = clip(cx - extent, std::ceil(double{cx} + extent) + 1, canvas.width);
  const float end = two_pi * progress;
  for (std::int64_t py = rows.first; py < rows.last; ++py) {
    const float dy = static_cast<float>(py) + 0.5f - cy;
    for (std::int64_t px = cols.first; px < cols.last; ++px) {
      const float dx = static_cast<float>(px) + 0.5f - cx;
      const float d = std::sqrt(dx * dx + dy * dy);
      // With thickness 6 the band is full up to 2.5 pixels from the centre line and gone at 3.5.
      const float band = std::clamp(half - std::abs(d - radius) + 0.5f, 0.0f, 1.0f);
      if (band == 0.0f) {
        continue;
      }
      float cover = band;
      // A complete ring skips the arc test, whose fade at theta 0 would leave a seam at twelve.
      if (progress < 1.0f) {
        // Rows grow downward, so this argument order gives 0 straight up and a quarter turn to the
        // right.
        float theta = std::atan2(dx, -dy);
        if (theta < 0.0f) {
          theta += two_pi;
        }
        // A tiny negative angle plus two_pi can round to two_pi itself; it belongs at 0.
        if (theta >= two_pi) {
          theta -= two_pi;
        }
        // Multiplying an angle by d gives arc length in pixels, so both ends fade over about one
        // pixel at any radius.
        const float arc = std::min(std::clamp((end - theta) * d + 0.5f, 0.0f, 1.0f),
                                   std::clamp(theta * d + 0.5f, 0.0f, 1.0f));
        cover = band * arc;
      }
      blend(canvas.at(static_cast<std::size_t>(px), static_cast<std::size_t>(py)), color,
            cover * alpha);
    }
  }
}

// Each channel is linearised before weighting, so grey 128 yields about 0.216 rather than 0.5.
double luminance(Rgb color) {
  auto linear = [](std::uint8_t c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(color.r) + 0.7152 * linear(color.g) + 0.0722 * linear(color.b);
}

}  // namespace render::draw
