/*
 * Fills test pictures row by row from integer formulas and a random generator, whose draws depend
 * on that visiting order. picture() writes four bytes a pixel, raster_picture() a chosen number of
 * channels at either depth.
 */
#include "render/testing/pictures.hpp"

#include <cstring>
#include <random>

namespace render::testing {

std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height,
                                  const Pattern& pattern) {
  std::mt19937 rng(width * 131 + height);
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * width + x) * 4];
      // Dividing by the width stops the ramp short of 255: at width 64 the last column is 251.
      p[0] = static_cast<std::uint8_t>(255 * x / width);
      p[1] = (x / 7 + y / 5) % 2 ? pattern.light : pattern.dark;
      p[2] = static_cast<std::uint8_t>(rng() % 256);
      p[3] = pattern.opaque ? 255 : static_cast<std::uint8_t>(64 + 191 * y / height);
    }
  }
  return out;
}

image::Raster raster_picture(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                             std::uint8_t depth) {
  image::Raster r{width, height, channels, depth, {}};
  r.samples.resize(std::size_t{height} * r.row_bytes());
  std::mt19937 rng(width * 131 + height + channels);
  const std::uint32_t top = depth == 16 ? 65535 : 255;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        std::uint32_t v = c == 0   ? top * x / width
                          : c == 1 ? ((x / 7 + y / 5) % 2 ? top : 0)
                                   : rng() % (top + 1);
        // Alpha replaces what the channel would have held, the checkerboard in grey and alpha or
        // noise in RGBA. The RGBA draw has already been made by then, so skipping it would change
        // the noise in later pixels.
        if (r.has_alpha() && c + 1 == channels) {
          v = top / 4 + (top - top / 4) * y / height;
        }
        // Counted in samples, hence doubled for the byte offset at 16 bits.
        const std::size_t at = (std::size_t{y} * width + x) * channels + c;
        if (depth == 16) {
          const auto s = static_cast<std::uint16_t>(v);
          std::memcpy(&r.samples[at * 2], &s, 2);
        } else {
          r.samples[at] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  return r;
}

}  // namespace render::testing
