// Background and upload decoding on hostile bytes: PNG and JPEG through the
// decoders with their limits, then a shrink through the resampler.
#include <cstddef>
#include <cstdint>
#include <span>

#include "render/background.hpp"
#include "render/image.hpp"
#include "render/resample.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // Small limits keep each run fast; the checks are the same as in production.
  const render::image::Limits limits{2048, 1u << 20};
  auto image = render::image::decode(bytes, limits);
  if (!image) {
    return 0;
  }
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4) {
    __builtin_trap();
  }
  render::resample::Resampler resampler;
  std::vector<std::uint8_t> out(17 * 9 * 4);
  const render::resample::Options options{
      render::resample::Filter::Lanczos3, true,
      render::resample::cover_crop(image->width, image->height, 17, 9)};
  if (!resampler.resize({image->pixels, image->width, image->height}, 17, 9, out, options)) {
    __builtin_trap();
  }
  return 0;
}
