// Feeds the VP8 decoder a run of frames, each a 2-byte little-endian length and
// its bytes, and converts every picture it gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/vp8.hpp"
#include "convert/picture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoder = codec_vp8::Decoder::create(1);
  if (!decoder) {
    return 0;
  }
  std::span<const std::uint8_t> input(data, size);
  std::vector<std::uint8_t> bgra;
  while (input.size() >= 2) {
    const std::size_t len = std::min<std::size_t>(input[0] | (input[1] << 8), input.size() - 2);
    const auto picture = (*decoder)->decode(input.subspan(2, len));
    input = input.subspan(2 + len);
    if (picture && *picture) {
      bgra.resize(std::size_t{(*picture)->width} * (*picture)->height * 4);
      (void)convert::picture_to_bgra(**picture, bgra);
    }
  }
  return 0;
}
