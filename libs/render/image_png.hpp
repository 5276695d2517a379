#pragma once
// The decoders behind render::image::decode (internal to the component).
#include <optional>

#include "render/image.hpp"

namespace render::image::detail {

std::expected<Image, Error> decode_png(std::span<const std::uint8_t> bytes, const Limits& limits);

// An error when the size is empty or over the limits.
std::optional<Error> check_size(std::uint32_t width, std::uint32_t height, const Limits& limits);

}  // namespace render::image::detail
