#pragma once
// The JPEG decoder behind render::image::decode (internal to the component).
#include "render/image.hpp"

namespace render::image::detail {

std::expected<Image, Error> decode_jpeg(std::span<const std::uint8_t> bytes, const Limits& limits);

}  // namespace render::image::detail
