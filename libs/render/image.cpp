/*
 * Tells PNG from JPEG by the leading bytes, hands the data to the matching decoder and passes its
 * result or error straight back. The size check here is the gate both decoders put between reading
 * the header and taking pixel memory. The channel swap works in place on a finished picture.
 */
#include "render/image.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "render/image_jpeg.hpp"
#include "render/image_png.hpp"

namespace render::image {

std::optional<Format> sniff(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length is tested first, so the comparison cannot run past a short input.
  if (bytes.size() >= sizeof png && std::equal(png, png + sizeof png, bytes.begin())) {
    return Format::Png;
  }
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return Format::Jpeg;
  }
  return std::nullopt;
}

std::expected<Image, Error> decode(std::span<const std::uint8_t> bytes, const Limits& limits) {
  const auto format = sniff(bytes);
  if (!format) {
    return std::unexpected(
        Error{Error::Kind::Decode, "unsupported image format (only PNG and JPEG are read)"});
  }
  return *format == Format::Png ? detail::decode_png(bytes, limits)
                                : detail::decode_jpeg(bytes, limits);
}

void swap_red_blue(Image& image) {
  auto& p = image.pixels;
  for (std::size_t i = 0; i + 3 < p.size(); i += 4) {
    std::swap(p[i], p[i + 2]);
  }
}

namespace detail {

std::optional<Error> check_size(std::uint32_t width, std::uint32_t height, const Limits& limits) {
  if (width == 0 || height == 0) {
    return Error{Error::Kind::Decode, fmt::format("image is {} x {} pixels", width, height)};
  }
  // The product is taken in 64 bits, as 65536 x 65536 would wrap to 0 in 32. Limits are inclusive:
  // by default 16384 x 4096 just passes.
  if (width > limits.max_side || height > limits.max_side ||
      std::uint64_t{width} * height > limits.max_pixels) {
    return Error{Error::Kind::Decode,
                 fmt::format("image is {} x {} pixels; the limit is {} per side and {} in all",
                             width, height, limits.max_side, limits.max_pixels)};
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace render::image
