// Background uploads on hostile bytes: sniffing, decoding under limits, the
// shrink and the re-encoding, as the console runs them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "admin/console/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small limits keep each run fast; the checks are the production ones.
  const admin::console::ImageLimits limits{4096, 4u << 20};
  auto out = admin::console::reencode(std::span<const std::uint8_t>(data, size), limits);
  if (out && out->name != "background.png" && out->name != "background.jpg") {
    __builtin_trap();
  }
  return 0;
}
