#pragma once
// Our image resampler: separable convolution with a bilinear, Catmull-Rom or
// Lanczos3 kernel over 4-byte pixels, optional crop and premultiplied alpha.
// Buffers are kept between calls, so resizing the same shapes again allocates
// nothing.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "render/error.hpp"

namespace render::resample {

enum class Filter { Bilinear, CatmullRom, Lanczos3 };

// A source rectangle in pixels (fractional edges allowed).
struct Crop {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct Options {
  Filter filter = Filter::Bilinear;
  // Weights colour by alpha while filtering (the fourth byte of a pixel is alpha).
  bool premultiply = false;
  // The part of the source to scale; the whole source when absent.
  std::optional<Crop> crop;
};

// 4 bytes per pixel, rows without padding; the channel order is kept as it is.
struct Source {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The centred part of a sw x sh picture with the shape of dw x dh: equal amounts
// removed from both sides of the longer dimension.
Crop cover_crop(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh);

class Resampler {
 public:
  // Scales `src` to dw x dh into `dst` (which must hold dw x dh x 4 bytes).
  // Errors (Kind::Scale) for an empty size, a short buffer or a bad crop.
  std::expected<void, Error> resize(const Source& src, std::uint32_t dw, std::uint32_t dh,
                                    std::span<std::uint8_t> dst, const Options& options);

  // Contributions of source pixels to each target pixel along one axis.
  struct Axis {
    std::vector<std::uint32_t> first;  // first source index of each target pixel
    std::vector<std::uint32_t> count;  // number of taps of each target pixel
    std::vector<float> weights;        // `stride` weights per target pixel
    std::size_t stride = 0;
  };

 private:
  void horizontal(const Source& src, std::uint32_t row, bool premultiply, float* out);

  Axis x_axis_;
  Axis y_axis_;
  std::vector<float> source_row_;
  std::vector<float> rows_;         // ring of horizontally filtered source rows
  std::vector<std::int64_t> held_;  // source row held by each ring slot, -1 when none
  std::vector<float> sum_;
};

// A scaling error with `detail` as its text.
Error scale_error(std::string detail);

// Refuses an empty size, a source shorter than its width x height x 4 bytes and
// a target shorter than dw x dh x 4, with the texts every scaler answers.
std::expected<void, Error> check_sizes(const Source& src, std::uint32_t dw, std::uint32_t dh,
                                       std::size_t dst_bytes);

// The weight table for scaling [start, start + length) of n source pixels onto
// m target pixels (exposed for tests).
void build_axis(Resampler::Axis& axis, Filter filter, std::uint32_t n, double start, double length,
                std::uint32_t m);

}  // namespace render::resample
