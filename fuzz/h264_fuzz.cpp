// Feeds the H.264 decoder (our SPS reader, the keyframe gate and the
// libavcodec back end) a stream cut into access units at each delimiter
// (00 00 00 01 09), and converts every picture it gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/h264.hpp"
#include "convert/picture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kDelimiter[] = {0, 0, 0, 1, 9};
  auto decoder = codec_h264::Decoder::create();
  if (!decoder) {
    return 0;
  }
  const std::span<const std::uint8_t> input(data, size);
  std::vector<std::uint8_t> bgra;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = start + 1;
    while (end + sizeof kDelimiter <= input.size() &&
           !std::equal(std::begin(kDelimiter), std::end(kDelimiter), input.begin() + end)) {
      ++end;
    }
    if (end + sizeof kDelimiter > input.size()) {
      end = input.size();
    }
    const auto picture = (*decoder)->decode(input.subspan(start, end - start));
    if (picture && *picture) {
      bgra.resize(std::size_t{(*picture)->width} * (*picture)->height * 4);
      (void)convert::picture_to_bgra(**picture, bgra);
    }
    start = end;
  }
  return 0;
}
