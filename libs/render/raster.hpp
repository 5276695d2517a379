#pragma once
// A picture in the layout its file stored it in (grey, grey and alpha, RGB or
// RGBA, 8 or 16 bits a sample), its PNG decoder and its resampler. The
// console re-encodes uploads from it, so a 16-bit or grey PNG stays so.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "render/error.hpp"
#include "render/resample.hpp"

namespace render::image {

struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 4;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::uint8_t depth = 8;     // bits a sample: 8 or 16
  // Rows top to bottom without padding; 16-bit samples in the machine's order.
  std::vector<std::uint8_t> samples;

  bool has_alpha() const { return channels == 2 || channels == 4; }
  std::size_t pixel_bytes() const { return std::size_t{channels} * (depth / 8); }
  std::size_t row_bytes() const { return pixel_bytes() * width; }
};

struct RasterLimits {
  std::uint32_t max_side = 16384;
  std::uint64_t max_bytes = 536'870'912;  // of decoded samples
};

// Decodes a PNG keeping its channels and depth: palette becomes RGB, samples
// under 8 bits become 8 bits, a transparency chunk becomes an alpha channel.
// The buffer size is checked before it is taken. Errors are Kind::Decode.
std::expected<Raster, Error> decode_png_raster(std::span<const std::uint8_t> bytes,
                                               const RasterLimits& limits = {});

}  // namespace render::image

namespace render::resample {

// Scales `src` to dw x dh in its own layout; colour is weighted by alpha while
// filtering when the layout has alpha. Errors (Kind::Scale) for an empty size,
// a short buffer or a layout other than 1 to 4 channels of 8 or 16 bits.
std::expected<image::Raster, Error> resize_raster(const image::Raster& src, std::uint32_t dw,
                                                  std::uint32_t dh, Filter filter);

}  // namespace render::resample
