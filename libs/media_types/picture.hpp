#pragma once
// Decoded pictures and their colour description, as decoders hand them out.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace media_types {

enum class Matrix : std::uint8_t { Bt601 = 0, Bt709 = 1 };

// "Bt601", "Bt709"
std::string_view debug_name(Matrix m);

struct ColorSpace {
  Matrix matrix = Matrix::Bt601;
  bool full_range = false;  // false: limited ("video") range
  friend bool operator==(const ColorSpace&, const ColorSpace&) = default;
};

// "ColorSpace { matrix: Bt601, full_range: false }"
std::string debug(const ColorSpace& c);

// 4:2:0 layouts. Chroma planes are half the luma size, rounded up. A stride is
// at least the row's width in bytes. The bytes belong to the decoder.
struct I420 {
  std::span<const std::uint8_t> y;
  std::span<const std::uint8_t> u;
  std::span<const std::uint8_t> v;
  std::uint32_t y_stride = 0;
  std::uint32_t uv_stride = 0;  // one stride for both chroma planes
};

struct Nv12 {
  std::span<const std::uint8_t> y;
  std::span<const std::uint8_t> uv;  // Cb, Cr pairs
  std::uint32_t y_stride = 0;
  std::uint32_t uv_stride = 0;
};

using Planes = std::variant<I420, Nv12>;

// The widest and tallest picture taken from a presenter: a BGRA copy of a
// larger one could reach a gigabyte.
inline constexpr std::uint32_t kMaxSide = 8192;

// A view into the decoder's buffers: valid until the next decode() on the same
// decoder or until the decoder goes away. Copy the pixels to keep them.
struct Picture {
  Planes planes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorSpace color;
};

}  // namespace media_types
