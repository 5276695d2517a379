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
#include "render/image.hpp"

namespace admin::console {

inline constexpr std::size_t kMaxImageBytes = 10'485'760;
inline constexpr std::size_t kBackgroundBodyLimit = 10'551'296;
// 16,384 per side and a 512 MiB pixel buffer of 4-byte pixels.
inline constexpr render::image::Limits kImageLimits{16384, 536'870'912 / 4};

struct Encoded {
  std::string bytes;
  std::string name;  // "background.png" or "background.jpg"
};

// The size a W x H picture is shrunk to so it just covers 3840 x 2160, or
// none when it is small enough already (it is never enlarged).
std::optional<std::pair<std::uint32_t, std::uint32_t>> shrink_size(std::uint32_t width,
                                                                   std::uint32_t height);

// Refused with kind invalid, or unreadable_image when decoding fails.
std::expected<Encoded, Error> reencode(std::span<const std::uint8_t> bytes,
                                       const render::image::Limits& limits = kImageLimits);

// Writes name + ".tmp", renames it, then deletes the other format's file; a
// failure of any step, that deletion included, is the error.
std::expected<void, Error> store_background(const config::Path& dir, const Encoded& image);

// Deletes "background.png" and "background.jpg"; a missing one is fine.
std::expected<void, Error> remove_background(const config::Path& dir);

}  // namespace admin::console
