#include <png.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "render/image_png.hpp"
#include "render/raster.hpp"

namespace render::image::detail {
namespace {

// Everything the libpng callbacks touch; owned by the caller of read_png so a
// longjmp out of libpng never skips a C++ destructor.
struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  char error[256] = {};
  // Exactly one of the two: 8-bit RGBA under `limits`, or the file's own
  // layout under `raster_limits`.
  const Limits* limits = nullptr;
  const RasterLimits* raster_limits = nullptr;
  Raster* out = nullptr;
  std::vector<png_bytep> rows;
  // Set when the header names a picture over the limits.
  png_uint_32 refused_width = 0;
  png_uint_32 refused_height = 0;
  std::uint64_t refused_bytes = 0;  // the decoded size, in the file's own layout
};

void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(state->error, sizeof state->error, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngRead*>(png_get_io_ptr(png));
  if (length > state->bytes.size() - state->pos) {
    png_error(png, "PNG file is truncated");
  }
  std::memcpy(data, state->bytes.data() + state->pos, length);
  state->pos += length;
}

// Asks libpng for 8-bit RGBA whatever the file holds.
void set_transforms(png_structp png, png_infop info) {
  const int color = png_get_color_type(png, info);
  png_set_expand(png);  // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
  png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(png);
  }
  if (!(color & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
}

// Only what makes 8-bit or 16-bit whole samples; 16-bit samples come in the
// machine's byte order.
void set_keeping_transforms(png_structp png, png_infop info) {
  png_set_expand(png);  // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
  if (png_get_bit_depth(png, info) == 16 && std::endian::native == std::endian::little) {
    png_set_swap(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
}

// Plain data only between setjmp and every possible longjmp.
bool read_png(PngRead& s) {
  if (setjmp(png_jmpbuf(s.png))) {
    return false;
  }
  const std::uint32_t max_side = s.limits ? s.limits->max_side : s.raster_limits->max_side;
  png_set_read_fn(s.png, &s, on_read);
  png_set_user_limits(s.png, max_side, max_side);
  png_set_chunk_malloc_max(s.png, 8u * 1024 * 1024);
  png_read_info(s.png, s.info);
  const png_uint_32 width = png_get_image_width(s.png, s.info);
  const png_uint_32 height = png_get_image_height(s.png, s.info);
  if (s.limits && check_size(width, height, *s.limits)) {
    s.refused_width = width;
    s.refused_height = height;
    return false;
  }
  if (s.limits) {
    set_transforms(s.png, s.info);
    s.out->channels = 4;
    s.out->depth = 8;
  } else {
    set_keeping_transforms(s.png, s.info);
    s.out->channels = png_get_channels(s.png, s.info);
    s.out->depth = png_get_bit_depth(s.png, s.info);
  }
  s.out->width = width;
  s.out->height = height;
  if (s.out->channels < 1 || s.out->channels > 4 || (s.out->depth != 8 && s.out->depth != 16) ||
      png_get_rowbytes(s.png, s.info) != s.out->row_bytes()) {
    png_error(s.png, "PNG pixel layout not understood");
  }
  const std::uint64_t bytes = std::uint64_t{height} * s.out->row_bytes();
  if (s.raster_limits && bytes > s.raster_limits->max_bytes) {
    s.refused_width = width;
    s.refused_height = height;
    s.refused_bytes = bytes;
    return false;
  }
  s.out->samples.resize(bytes);
  s.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    s.rows[y] = s.out->samples.data() + std::size_t{y} * s.out->row_bytes();
  }
  png_read_image(s.png, s.rows.data());
  png_read_end(s.png, nullptr);
  return true;
}

// Runs read_png; the picture, or why it was refused.
std::expected<Raster, Error> run(PngRead& s) {
  Raster raster;
  s.out = &raster;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, on_error, on_warning);
  if (s.png == nullptr) {
    return std::unexpected(Error{Error::Kind::Decode, "PNG decoder could not start"});
  }
  s.info = png_create_info_struct(s.png);
  const bool ok = s.info != nullptr && read_png(s);
  png_destroy_read_struct(&s.png, &s.info, nullptr);
  if (s.refused_bytes != 0) {
    return std::unexpected(
        Error{Error::Kind::Decode,
              fmt::format("image is {} x {} pixels, {} bytes decoded; the limit is {} bytes",
                          s.refused_width, s.refused_height, s.refused_bytes,
                          s.raster_limits->max_bytes)});
  }
  if (s.refused_width != 0) {
    return std::unexpected(*check_size(s.refused_width, s.refused_height, *s.limits));
  }
  if (!ok) {
    return std::unexpected(
        Error{Error::Kind::Decode, s.error[0] ? s.error : "PNG decoding failed"});
  }
  return raster;
}

}  // namespace

std::expected<Image, Error> decode_png(std::span<const std::uint8_t> bytes, const Limits& limits) {
  PngRead s;
  s.bytes = bytes;
  s.limits = &limits;
  auto raster = run(s);
  if (!raster) {
    return std::unexpected(raster.error());
  }
  return Image{raster->width, raster->height, std::move(raster->samples)};
}

}  // namespace render::image::detail

namespace render::image {

std::expected<Raster, Error> decode_png_raster(std::span<const std::uint8_t> bytes,
                                               const RasterLimits& limits) {
  detail::PngRead s;
  s.bytes = bytes;
  s.raster_limits = &limits;
  return detail::run(s);
}

}  // namespace render::image
