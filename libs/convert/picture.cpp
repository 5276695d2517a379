/*
 * Checks a decoded picture's size, its destination and its planes, then lets libyuv write the
 * pixels. The size check has to come first: the plane check subtracts one from the row count, and
 * the casts to int need values within range. Sizes are computed in 64 bits, and nothing is written
 * to the destination when a check fails.
 */
#include "convert/picture.hpp"

#include <climits>
#include <variant>

#include <libyuv/convert_argb.h>

namespace convert {
namespace {

Error converter_error(std::string detail) { return {Error::Kind::Converter, std::move(detail)}; }

// Any matrix other than Bt709 gets the BT.601 coefficients; "JPEG" is libyuv's name for their
// full-range form.
const libyuv::YuvConstants* constants(const media_types::ColorSpace& c) {
  if (c.matrix == media_types::Matrix::Bt709) {
    return c.full_range ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
  }
  return c.full_range ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

// A plane of `rows` rows of at least `row_bytes` bytes each, `stride` apart.
bool holds(std::span<const std::uint8_t> plane, std::uint64_t stride, std::uint64_t row_bytes,
           std::uint64_t rows) {
  // The last row needs no padding: 4 rows of 6 bytes, 8 apart, need 8 * 3 + 6 = 30 bytes, not 32.
  // `rows` must be at least 1, or the subtraction wraps. libyuv takes strides as int, hence
  // INT_MAX.
  return stride >= row_bytes && stride <= INT_MAX &&
         plane.size() >= stride * (rows - 1) + row_bytes;
}

// Whether the planes cover the picture's size, so the converter never reads
// past them. Chroma is half the luma size rounded up.
bool planes_fit(const media_types::Picture& p) {
  // Widened before adding 1, so the largest 32-bit width does not wrap to 0. A width of 3 gives 2
  // chroma samples, which NV12 stores as 4 bytes a row.
  const std::uint64_t cw = (std::uint64_t{p.width} + 1) / 2;
  const std::uint64_t ch = (std::uint64_t{p.height} + 1) / 2;
  if (const auto* i420 = std::get_if<media_types::I420>(&p.planes)) {
    return holds(i420->y, i420->y_stride, p.width, p.height) &&
           holds(i420->u, i420->uv_stride, cw, ch) && holds(i420->v, i420->uv_stride, cw, ch);
  }
  const auto& nv12 = std::get<media_types::Nv12>(p.planes);
  return holds(nv12.y, nv12.y_stride, p.width, p.height) &&
         holds(nv12.uv, nv12.uv_stride, 2 * cw, ch);
}

}  // namespace

std::string Error::display() const { return "color conversion failed: " + detail; }

std::expected<void, Error> picture_to_bgra(const media_types::Picture& picture,
                                           std::span<std::uint8_t> dst) {
  const std::uint64_t row = std::uint64_t{picture.width} * 4;
  if (picture.width == 0 || picture.height == 0 || row > INT_MAX || picture.height > INT_MAX) {
    return std::unexpected(converter_error("picture size out of range"));
  }
  if (dst.size() < row * picture.height) {
    return std::unexpected(converter_error("destination smaller than the picture"));
  }
  if (!planes_fit(picture)) {
    return std::unexpected(converter_error("planes smaller than the picture"));
  }
  const int w = static_cast<int>(picture.width);
  const int h = static_cast<int>(picture.height);
  const int dst_stride = static_cast<int>(row);
  const libyuv::YuvConstants* yuv = constants(picture.color);
  int rc = 0;
  if (const auto* p = std::get_if<media_types::I420>(&picture.planes)) {
    const int uv = static_cast<int>(p->uv_stride);
    // libyuv names ARGB by the little-endian 32-bit word, which in memory is the byte order B, G,
    // R, A.
    rc = libyuv::I420ToARGBMatrix(p->y.data(), static_cast<int>(p->y_stride), p->u.data(), uv,
                                  p->v.data(), uv, dst.data(), dst_stride, yuv, w, h);
  } else {
    const auto& n = std::get<media_types::Nv12>(picture.planes);
    rc = libyuv::NV12ToARGBMatrix(n.y.data(), static_cast<int>(n.y_stride), n.uv.data(),
                                  static_cast<int>(n.uv_stride), dst.data(), dst_stride, yuv, w, h);
  }
  if (rc != 0) {
    return std::unexpected(converter_error(fmt::format("libyuv error {}", rc)));
  }
  return {};
}

}  // namespace convert
