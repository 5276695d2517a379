#pragma once
// Decoded pictures to 32-bit BGRA pixels, with the picture's own colour description.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <fmt/format.h>

#include "media_types/picture.hpp"

namespace convert {

struct Error {
  enum class Kind : std::uint8_t {
    Converter,  // "color conversion failed: {detail}"
  };
  Kind kind = Kind::Converter;
  std::string detail;

  std::string display() const;
};

// Rows of width x 4 bytes from the top, bytes B, G, R, A (A = 255), into `dst`,
// which holds at least width x height x 4 bytes. Allocates nothing. On error
// the contents of `dst` are unspecified.
std::expected<void, Error> picture_to_bgra(const media_types::Picture& picture,
                                           std::span<std::uint8_t> dst);

}  // namespace convert

template <>
struct fmt::formatter<convert::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const convert::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
