#pragma once
// The idle screen's background picture: loaded from a PNG or JPEG file, in
// blue, green, red, alpha byte order, shrunk to just cover the largest screen.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "render/draw.hpp"
#include "render/error.hpp"
#include "render/image.hpp"

namespace render::background {

// The picture composed over the background colour for one window size; owned
// and filled by the idle screen.
struct Composed {
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, width x height
  std::size_t width = 0;
  std::size_t height = 0;
  draw::Rgb color;
};

struct Background {
  image::Image image;  // B, G, R, A bytes, straight alpha
  std::optional<Composed> composed;

  // No background (and no error) when the file does not exist. Files over
  // 40 MiB are refused from their size before they are opened.
  static std::expected<std::optional<Background>, Error> load(const std::filesystem::path& path,
                                                              std::uint32_t target_width,
                                                              std::uint32_t target_height);

  // Decodes PNG or JPEG (told apart by content) and shrinks the picture with
  // Lanczos3 to the smallest size that covers the target; never enlarges.
  static std::expected<Background, Error> decode(std::span<const std::uint8_t> bytes,
                                                 std::uint32_t target_width,
                                                 std::uint32_t target_height);
};

// The size a width x height picture is shrunk to for the target (its own size
// when it already fits within the target in either dimension).
struct Size {
  std::uint32_t width;
  std::uint32_t height;
  friend bool operator==(const Size&, const Size&) = default;
};
Size shrunk_size(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                 std::uint32_t target_height);

}  // namespace render::background
