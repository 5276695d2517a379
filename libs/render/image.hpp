#pragma once
// PNG and JPEG decoding to 8-bit RGBA with bounded work: the format is taken
// from the content, and the picture size is checked before any pixel memory is
// taken. Shared by the idle screen's background and the console's upload.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "render/error.hpp"

namespace render::image {

// A picture of width x height pixels, 4 bytes each, rows top to bottom without
// padding. The channel order is the producer's (decode gives R, G, B, A).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Largest picture a decoder will allocate for; larger ones are refused from
// their header, so a small hostile file cannot claim gigabytes.
struct Limits {
  std::uint32_t max_side = 16384;
  std::uint64_t max_pixels = 64ull * 1024 * 1024;
};

enum class Format { Png, Jpeg };

// The format named by the leading bytes, or none for anything else.
std::optional<Format> sniff(std::span<const std::uint8_t> bytes);

// Decodes a PNG or JPEG to 8-bit RGBA (grey expanded, 16-bit samples reduced,
// a missing alpha set to 255). Errors are Kind::Decode with the decoder's text.
std::expected<Image, Error> decode(std::span<const std::uint8_t> bytes, const Limits& limits = {});

// Swaps the first and third byte of every pixel (RGBA <-> BGRA).
void swap_red_blue(Image& image);

}  // namespace render::image
