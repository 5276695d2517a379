// Arbitrary bytes as one frame payload: decoding never crashes, and whatever
// decodes writes back to a frame that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/log.hpp"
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
  base::check(n + 4 == frame.size(), "fuzz", "length field does not match the payload");
  const auto second = protocol::decode(std::span(frame).subspan(4));
  if (!second || !(*second == *first)) {
    base::fail("fuzz", "round trip changed the message: " + protocol::debug(*first));
  }
  // The debug form must not choke on anything the reader accepts.
  (void)protocol::debug(*second);
  return 0;
}
