/*
 * Scales 4-byte pixels in two passes, across and then down, with weights worked out beforehand.
 * resize() checks its input, has build_axis() fill one weight table per axis, then for each target
 * row gets the source rows it needs from horizontal() and sums them by the vertical weights.
 * Filtered rows wait in a ring, so neighbouring target rows can share them. Both passes work in
 * float and rounding to bytes comes once, at the end. Tables and buffers belong to the Resampler,
 * so one instance must not scale on two threads at once.
 */
#include "render/resample.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace render::resample {
namespace {

// Distance from the centre beyond which kernel() gives 0, before any stretching. The two must
// change together, or build_axis() cuts the kernel short.
double support(Filter filter) {
  switch (filter) {
    case Filter::Bilinear:
      return 1.0;
    case Filter::CatmullRom:
      return 2.0;
    case Filter::Lanczos3:
      return 3.0;
  }
  return 1.0;
}

double sinc(double x) {
  // The limit at 0, where the division would give NaN.
  if (x == 0.0) {
    return 1.0;
  }
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Catmull-Rom dips below zero between 1 and 2: half way between two pixels the taps are 0.5625 at
// distance 0.5 and -0.0625 at 1.5, adding up to 1 over both sides. Sums can therefore leave 0 to
// 255, which is why resize() clamps.
double kernel(Filter filter, double x) {
  x = std::abs(x);
  switch (filter) {
    case Filter::Bilinear:
      return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::CatmullRom:  // cubic with B = 0, C = 0.5
      if (x < 1.0) {
        return 1.5 * x * x * x - 2.5 * x * x + 1.0;
      }
      if (x < 2.0) {
        return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
      }
      return 0.0;
    case Filter::Lanczos3:
      return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

// Rounded to the nearest level, halves up, clamped (NaN gives 0).
std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) {
    return 0;
  }
  return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v + 0.5f);
}

// Four channels of one pixel in one register (GCC and Clang vector extension).
using Pixel = float __attribute__((vector_size(16)));

Pixel load(const float* p) {
  Pixel v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store(float* p, Pixel v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

// A source wider than the target shape loses columns, otherwise rows: 400 x 100 for 16 x 9 keeps
// 177.8 columns from x = 111.1. A height of 0 counts as 1 in the aspect to avoid dividing by it.
Crop cover_crop(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  const double src_aspect = static_cast<double>(sw) / std::max(sh, 1u);
  const double dst_aspect = static_cast<double>(dw) / std::max(dh, 1u);
  if (src_aspect > dst_aspect) {
    const double w = sh * dst_aspect;
    return {(sw - w) / 2.0, 0.0, w, static_cast<double>(sh)};
  }
  const double h = sw / dst_aspect;
  return {0.0, (sh - h) / 2.0, static_cast<double>(sw), h};
}

void build_axis(Resampler::Axis& axis, Filter filter, std::uint32_t n, double start, double length,
                std::uint32_t m) {
  const double scale = m / length;  // target pixels per source pixel
  // Shrinking widens the kernel so that source pixels between target centres still count;
  // enlarging leaves it at its own width. From 8 pixels to 4 the stretch is 2, the bilinear radius
  // 2 and the stride 6.
  const double stretch = std::max(1.0 / scale, 1.0);
  const double radius = support(filter) * stretch;
  // Upper bound on hi - lo + 1 wherever the centre falls; resize() also takes it as the ring size.
  axis.stride = static_cast<std::size_t>(std::ceil(radius)) * 2 + 2;
  axis.first.assign(m, 0);
  axis.count.assign(m, 0);
  axis.weights.assign(std::size_t{m} * axis.stride, 0.0f);
  // The pixels the crop touches, partly covered ones included: start 2.5 and length 3 give 2 to 5.
  const auto low_edge = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(start)), 0,
                                                 std::int64_t{n} - 1);
  const auto high_edge = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::ceil(start + length)) - 1, low_edge, std::int64_t{n} - 1);
  for (std::uint32_t i = 0; i < m; ++i) {
    const double centre = start + (i + 0.5) / scale;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - radius));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + radius));
    // Taps outside the cropped source repeat its edge pixel, folded in here.
    const std::int64_t first = std::clamp<std::int64_t>(lo, low_edge, high_edge);
    const std::int64_t last = std::clamp<std::int64_t>(hi, low_edge, high_edge);
    float* w = &axis.weights[i * axis.stride];
    double total = 0.0;
    // For target 0 of 8 pixels to 4, bilinear taps -1 to 3 weigh 0.25, 0.75, 0.75, 0.25 and 0. Tap
    // -1 folds onto pixel 0, and dividing by the total of 2 leaves 0.5, 0.375, 0.125 and 0. Adding
    // up to 1 is what keeps a flat area at its level.
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double v = kernel(filter, (j + 0.5 - centre) / stretch);
      const std::int64_t at = std::clamp<std::int64_t>(j, low_edge, high_edge) - first;
      w[at] += static_cast<float>(v);
      total += v;
    }
    if (total != 0.0) {
      for (std::int64_t t = 0; t <= last - first; ++t) {
        w[t] = static_cast<float>(w[t] / total);
      }
    }
    axis.first[i] = static_cast<std::uint32_t>(first);
    axis.count[i] = static_cast<std::uint32_t>(last - first + 1);
  }
}

// Needs x_axis_ built and source_row_ sized for src.width; writes four floats per target pixel to
// `out`.
void Resampler::horizontal(const Source& src, std::uint32_t row, bool premultiply, float* out) {
  const std::uint8_t* in = src.bytes.data() + std::size_t{row} * src.width * 4;
  float* s = source_row_.data();
  for (std::uint32_t x = 0; x < src.width; ++x) {
    const float a = in[x * 4 + 3];
    const float f = premultiply ? a / 255.0f : 1.0f;
    s[x * 4 + 0] = in[x * 4 + 0] * f;
    s[x * 4 + 1] = in[x * 4 + 1] * f;
    s[x * 4 + 2] = in[x * 4 + 2] * f;
    // Alpha stays unscaled, since resize() divides the colour by its filtered value.
    s[x * 4 + 3] = a;
  }
  const std::size_t m = x_axis_.first.size();
  for (std::size_t i = 0; i < m; ++i) {
    const float* w = &x_axis_.weights[i * x_axis_.stride];
    const float* p = s + std::size_t{x_axis_.first[i]} * 4;
    Pixel sum = {0, 0, 0, 0};
    for (std::uint32_t t = 0; t < x_axis_.count[i]; ++t) {
      sum += w[t] * load(p + t * 4);
    }
    store(out + i * 4, sum);
  }
}

Error scale_error(std::string detail) { return Error{Error::Kind::Scale, std::move(detail)}; }

std::expected<void, Error> check_sizes(const Source& src, std::uint32_t dw, std::uint32_t dh,
                                       std::size_t dst_bytes) {
  if (src.width == 0 || src.height == 0 || dw == 0 || dh == 0) {
    return std::unexpected(scale_error(
        fmt::format("cannot scale {} x {} pixels to {} x {}", src.width, src.height, dw, dh)));
  }
  const std::uint64_t need = std::uint64_t{src.width} * src.height * 4;
  if (src.bytes.size() < need) {
    return std::unexpected(scale_error(fmt::format("{} x {} pixels need {} bytes; {} given",
                                                   src.width, src.height, need, src.bytes.size())));
  }
  if (dst_bytes < std::uint64_t{dw} * dh * 4) {
    return std::unexpected(scale_error("target buffer too small"));
  }
  return {};
}

std::expected<void, Error> Resampler::resize(const Source& src, std::uint32_t dw, std::uint32_t dh,
                                             std::span<std::uint8_t> dst, const Options& options) {
  if (auto sized = check_sizes(src, dw, dh, dst.size()); !sized) {
    return sized;
  }
  const Crop crop = options.crop.value_or(Crop{0, 0, double(src.width), double(src.height)});
  // Written as a negated list of what must hold, so a NaN, which fails these comparisons, is
  // refused too. The 1e-6 absorbs rounding in computed crops.
  if (!(crop.width > 0 && crop.height > 0 && crop.x >= 0 && crop.y >= 0 &&
        crop.x + crop.width <= src.width + 1e-6 && crop.y + crop.height <= src.height + 1e-6)) {
    return std::unexpected(scale_error("crop rectangle outside the picture"));
  }
  build_axis(x_axis_, options.filter, src.width, crop.x, crop.width, dw);
  build_axis(y_axis_, options.filter, src.height, crop.y, crop.height, dh);

  // No target row has more taps than the stride, so its consecutive source rows land in different
  // slots.
  const std::size_t ring = y_axis_.stride;
  const std::size_t row_floats = std::size_t{dw} * 4;
  source_row_.resize(std::size_t{src.width} * 4);
  rows_.resize(ring * row_floats);
  // Rows left from an earlier call may belong to another picture, so none counts as held.
  held_.assign(ring, -1);
  sum_.resize(row_floats);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const float* w = &y_axis_.weights[y * y_axis_.stride];
    for (std::uint32_t t = 0; t < y_axis_.count[y]; ++t) {
      const std::uint32_t row = y_axis_.first[y] + t;
      const std::size_t slot = row % ring;
      float* filtered = &rows_[slot * row_floats];
      // The window of source rows only moves down, so a row overwritten here isn't needed again.
      if (held_[slot] != row) {
        horizontal(src, row, options.premultiply, filtered);
        held_[slot] = row;
      }
      // The first tap sets the sum, so it needs no clearing.
      if (t == 0) {
        for (std::size_t i = 0; i < row_floats; ++i) {
          sum_[i] = w[0] * filtered[i];
        }
      } else {
        for (std::size_t i = 0; i < row_floats; ++i) {
          sum_[i] += w[t] * filtered[i];
        }
      }
    }
    std::uint8_t* out = dst.data() + std::size_t{y} * row_floats;
    for (std::size_t x = 0; x < dw; ++x) {
      const float* c = &sum_[x * 4];
      const float a = std::clamp(c[3], 0.0f, 255.0f);
      // Undoes the alpha weighting: colour 200 at alpha 51 was filtered as 40, and 40 * 255 / 51
      // is 200 again. Where alpha comes out as 0 there is no colour to recover, and it becomes 0.
      const float undo = options.premultiply ? (a > 0.0f ? 255.0f / a : 0.0f) : 1.0f;
      out[x * 4 + 0] = to_byte(c[0] * undo);
      out[x * 4 + 1] = to_byte(c[1] * undo);
      out[x * 4 + 2] = to_byte(c[2] * undo);
      out[x * 4 + 3] = to_byte(c[3]);
    }
  }
  return {};
}

}  // namespace render::resample
