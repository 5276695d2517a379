/*
 * Packs a frame of 32-bit pixels into an in-memory PNG. The pixels are first unpacked into 8-bit
 * RGB triples, then libpng walks a table of row pointers and hands its output piece by piece to a
 * callback that appends it to the returned vector.
 */
#include <png.h>

#include <cstdlib>
#include <vector>

#include "render/testing/scenes.hpp"

namespace render::testing {
namespace {

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// libpng requires that an error handler does not return, so a failed encode ends the process here.
void on_error(png_structp, png_const_charp) { std::abort(); }

}  // namespace

std::vector<std::uint8_t> encode_png(std::span<const std::uint32_t> pixels, std::size_t width,
                                     std::size_t height) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> rgb(width * height * 3);
  for (std::size_t i = 0; i < width * height; ++i) {
    // The narrowing casts keep the low 8 bits: 0x00102030 becomes 0x10, 0x20, 0x30.
    rgb[i * 3 + 0] = static_cast<std::uint8_t>(pixels[i] >> 16);
    rgb[i * 3 + 1] = static_cast<std::uint8_t>(pixels[i] >> 8);
    rgb[i * 3 + 2] = static_cast<std::uint8_t>(pixels[i]);
  }
  std::vector<png_bytep> rows(height);
  for (std::size_t y = 0; y < height; ++y) {
    // These pointers lead into rgb, which must keep its size until the image is written.
    rows[y] = rgb.data() + y * width * 3;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, on_write, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace render::testing
