#pragma once
// The uploaded background image: sniffed, decoded under limits, shrunk to
// cover 3840 x 2160, encoded afresh in its own format, and stored.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "admin/error.hpp"
#include "config/data_dir.hpp"
#include "render/raster.hpp"

namespace admin::console {

inline constexpr std::size_t kMaxImageBytes = 10'485'760;
inline constexpr std::size_t kBackgroundBodyLimit = 10'551'296;
// What a decoded upload may take: pixels per side, and bytes of decoded
// samples in the layout it decodes to (a PNG's own, RGBA for a JPEG).
struct ImageLimits {
  std::uint32_t max_side = 16384;
  std::uint64_t max_bytes = 536'870'912;
};

struct Encoded {
  std::string bytes;
  std::string name;  // "background.png" or "background.jpg"
};

// The size a W x H picture is shrunk to so it just covers 3840 x 2160, or
// none when it is small enough already (it is never enlarged).
std::optional<std::pair<std::uint32_t, std::uint32_t>> shrink_size(std::uint32_t width,
                                                                   std::uint32_t height);

// Refused with kind invalid, or unreadable_image when decoding fails. A PNG
// keeps its channels, alpha and bit depth; a JPEG becomes 8-bit RGB.
std::expected<Encoded, Error> reencode(std::span<const std::uint8_t> bytes,
                                       const ImageLimits& limits = {});

// Writes name + ".tmp", renames it, then deletes the other format's file; a
// failure of any step, that deletion included, is the error.
std::expected<void, Error> store_background(const config::Path& dir, const Encoded& image);

// Deletes "background.png" and "background.jpg"; a missing one is fine.
std::expected<void, Error> remove_background(const config::Path& dir);

}  // namespace admin::console
