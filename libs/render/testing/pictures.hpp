#pragma once
// Pictures for the scaler tests: smooth ramps, hard edges and noise, where
// rounding and filtering faults show. The noise is seeded from the size, so
// a call gives the same bytes every run.
#include <cstdint>
#include <vector>

#include "render/raster.hpp"

namespace render::testing {

// What differs between the pictures tests want.
struct Pattern {
  std::uint8_t dark = 0;  // the two levels of the checkerboard
  std::uint8_t light = 255;
  bool opaque = false;  // else alpha rises from 64 at the top towards 255
};

// B, G, R, A bytes: a ramp across in B, a 7x5 checkerboard in G and noise
// in R.
std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height,
                                  const Pattern& pattern = {});

// The same content in any layout of 1 to 4 channels of 8 or 16 bits: ramp,
// checkerboard, then noise in the remaining channels; alpha (the last
// channel, when there is one) rises from a quarter to full.
image::Raster raster_picture(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                             std::uint8_t depth);

}  // namespace render::testing
