// Arbitrary bytes as one frame payload: decoding never crashes, and whatever
// decodes writes back to a frame that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "protocol/message.hpp"
#include "protocol/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto first = protocol::decode(std::span(data, size));
  if (!first) {
    return 0;
  }
  const auto frame = protocol::encode(*first);
  const std::size_t n = std::size_t{frame[0]} << 24 | std::size_t{frame[1]} << 16 |
                        std::size_t{frame[2]} << 8 | std::size_t{frame[3]};
  if (n + 4 != frame.size()) {
    std::fputs("length field does not match the payload\n", stderr);
    std::abort();
  }
  const auto second = protocol::decode(std::span(frame).subspan(4));
  if (!second || !(*second == *first)) {
    std::fprintf(stderr, "round trip changed the message: %s\n", protocol::debug(*first).c_str());
    std::abort();
  }
  // The debug form must not choke on anything the reader accepts.
  (void)protocol::debug(*second);
  return 0;
}
