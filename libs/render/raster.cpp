/*
 * Scales a raster of 1 to 4 channels with 8-bit or 16-bit samples in two passes, first along x and
 * then along y. Rows filtered along x are kept in a small ring, because neighbouring output rows
 * mostly draw on the same source rows. Colours are multiplied by alpha before filtering and
 * divided by it afterwards, so transparent pixels do not bleed their colour into visible ones.
 * Four channels of 8 bits go to Resampler instead.
 */
#include "render/raster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace render::resample {
namespace {

float load_sample(const std::uint8_t* p, bool wide) {
  if (!wide) {
    return *p;
  }
  std::uint16_t v = 0;
  // Copied bytewise because the sample sits in a byte buffer with no promise of alignment; the
  // value is in the machine's byte order.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Rounded to the nearest level, halves up, clamped to 0..top (NaN gives 0).
void store_sample(std::uint8_t* p, bool wide, float v, float top) {
  // The bounds are settled before the cast, which is undefined for a float outside the integer's
  // range. 254.4 becomes 254.9 and is cut to 254; 254.6 becomes 255.1 and gives 255.
  const float level = !(v > 0.0f) ? 0.0f : v >= top ? top : v + 0.5f;
  if (!wide) {
    *p = static_cast<std::uint8_t>(level);
    return;
  }
  const auto s = static_cast<std::uint16_t>(level);
  std::memcpy(p, &s, sizeof s);
}

// The layout is checked first, and the byte count is worked out in 64 bits before the scaling
// reads a sample. A buffer longer than needed is accepted.
std::optional<Error> check(const image::Raster& src, std::uint32_t dw, std::uint32_t dh) {
  if (src.channels < 1 || src.channels > 4 || (src.depth != 8 && src.depth != 16)) {
    return scale_error(
        fmt::format("{} channels of {} bits are not a known layout", src.channels, src.depth));
  }
  if (src.width == 0 || src.height == 0 || dw == 0 || dh == 0) {
    return scale_error(
        fmt::format("cannot scale {} x {} pixels to {} x {}", src.width, src.height, dw, dh));
  }
  const std::uint64_t need = std::uint64_t{src.height} * src.row_bytes();
  if (src.samples.size() < need) {
    return scale_error(fmt::format("{} x {} pixels need {} bytes; {} given", src.width, src.height,
                                   need, src.samples.size()));
  }
  return std::nullopt;
}

// One source row filtered along x into dw x channels floats, colour weighted
// by alpha when there is alpha.
struct Horizontal {
  const image::Raster& src;
  const Resampler::Axis& axis;
  std::vector<float> line;

  void operator()(std::uint32_t row, float* out) {
    const std::size_t ch = src.channels;
    const bool wide = src.depth == 16;
    const std::size_t step = wide ? 2 : 1;
    const float top = wide ? 65535.0f : 255.0f;
    const std::uint8_t* in = src.samples.data() + std::size_t{row} * src.row_bytes();
    line.resize(std::size_t{src.width} * ch);
    if (wide) {
      for (std::size_t i = 0; i < line.size(); ++i) {
        line[i] = load_sample(in + i * step, true);
      }
    } else {
      for (std::size_t i = 0; i < line.size(); ++i) {
        line[i] = in[i];
      }
    }
    // Grey 200 at alpha 128 of 255 goes in as 100.4. The last channel, alpha itself, is left as it
    // is.
    if (src.has_alpha()) {
      for (std::size_t x = 0; x < src.width; ++x) {
        float* px = &line[x * ch];
        const float f = px[ch - 1] / top;
        for (std::size_t c = 0; c + 1 < ch; ++c) {
          px[c] *= f;
        }
      }
    }
    switch (ch) {
      case 1:
        taps<1>(out);
        break;
      case 2:
        taps<2>(out);
        break;
      case 3:
        taps<3>(out);
        break;
      default:
        taps<4>(out);
        break;
    }
  }

  // The channel count fixed, so the compiler keeps a pixel's sums in registers.
  template <std::size_t Ch>
  void taps(float* out) const {
    const std::size_t m = axis.first.size();
    for (std::size_t i = 0; i < m; ++i) {
      // Output pixel i sums count[i] source pixels starting at first[i]; its weights begin at i *
      // stride, whatever its count.
      const float* w = &axis.weights[i * axis.stride];
      const float* p = &line[std::size_t{axis.first[i]} * Ch];
      float sum[Ch] = {};
      for (std::uint32_t t = 0; t < axis.count[i]; ++t) {
        for (std::size_t c = 0; c < Ch; ++c) {
          sum[c] += w[t] * p[t * Ch + c];
        }
      }
      for (std::size_t c = 0; c < Ch; ++c) {
        out[i * Ch + c] = sum[c];
      }
    }
  }
};

}  // namespace

std::expected<image::Raster, Error> resize_raster(const image::Raster& src, std::uint32_t dw,
                                                  std::uint32_t dh, Filter filter) {
  if (auto bad = check(src, dw, dh)) {
    return std::unexpected(*bad);
  }
  if (src.channels == 4 && src.depth == 8) {
    // The display's own path for 8-bit RGBA, with the same results.
    image::Raster dst{dw, dh, 4, 8, std::vector<std::uint8_t>(std::size_t{dw} * dh * 4)};
    Resampler resampler;
    auto done = resampler.resize({src.samples, src.width, src.height}, dw, dh, dst.samples,
                                 {filter, true, std::nullopt});
    if (!done) {
      return std::unexpected(done.error());
    }
    return dst;
  }
  Resampler::Axis x_axis;
  Resampler::Axis y_axis;
  build_axis(x_axis, filter, src.width, 0.0, src.width, dw);
  build_axis(y_axis, filter, src.height, 0.0, src.height, dh);

  image::Raster dst{dw, dh, src.channels, src.depth, {}};
  dst.samples.resize(std::size_t{dh} * dst.row_bytes());
  const std::size_t ch = src.channels;
  const bool wide = src.depth == 16;
  const std::size_t step = wide ? 2 : 1;
  const float top = wide ? 65535.0f : 255.0f;
  const bool alpha = src.has_alpha();
  const std::size_t colours = alpha ? ch - 1 : ch;

  Horizontal horizontal{src, x_axis, {}};
  // One output row needs at most stride consecutive source rows, so row % ring gives each its own
  // slot. With a ring of 4, rows 5 to 8 use slots 1, 2, 3 and 0; moving on to rows 6 to 9 filters
  // only row 9, which replaces row 5.
  const std::size_t ring = y_axis.stride;
  const std::size_t row_floats = std::size_t{dw} * ch;
  std::vector<float> rows(ring * row_floats);
  // -1 matches no row, so each slot is filled before its first use; 64 bits hold it beside the
  // full range of row numbers.
  std::vector<std::int64_t> held(ring, -1);
  std::vector<float> sum(row_floats);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const float* w = &y_axis.weights[y * y_axis.stride];
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::uint32_t t = 0; t < y_axis.count[y]; ++t) {
      const std::uint32_t row = y_axis.first[y] + t;
      const std::size_t slot = row % ring;
      float* filtered = &rows[slot * row_floats];
      if (held[slot] != row) {
        horizontal(row, filtered);
        held[slot] = row;
      }
      for (std::size_t i = 0; i < row_floats; ++i) {
        sum[i] += w[t] * filtered[i];
      }
    }
    std::uint8_t* out = dst.samples.data() + std::size_t{y} * dst.row_bytes();
    for (std::size_t x = 0; x < dw; ++x) {
      const float* c = &sum[x * ch];
      float undo = 1.0f;
      if (alpha) {
        // A filter with negative weights can push alpha outside its range, so it is clamped before
        // the division. Where it ends at 0 the colours are stored as 0 instead of dividing by
        // zero. For alpha 128, undo is 255 / 128 and brings 100.4 back to 200.
        const float a = std::clamp(c[ch - 1], 0.0f, top);
        undo = a > 0.0f ? top / a : 0.0f;
        store_sample(out + (x * ch + ch - 1) * step, wide, c[ch - 1], top);
      }
      for (std::size_t k = 0; k < colours; ++k) {
        store_sample(out + (x * ch + k) * step, wide, c[k] * undo, top);
      }
    }
  }
  return dst;
}

}  // namespace render::resample
