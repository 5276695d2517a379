// Arbitrary presenter replies into finish: any count, any lengths, any bytes.
// Input: a reply count byte, then per reply a packet length byte, the packet,
// a mac length byte and the mac (short input just ends the list).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/system.hpp"
#include "pairing/pake.hpp"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size - pos);
    std::vector<std::uint8_t> out(data + pos, data + pos + n);
    pos += n;
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> codes{"482913", "771204"};
  static const std::vector<std::uint8_t> binding(32, 0x42);
  // A fixed source keeps runs reproducible.
  std::uint64_t seed = 0x9e3779b97f4a7c15;
  const base::RandomFill fixed = [&seed](std::span<std::uint8_t> out) {
    for (auto& b : out) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      b = static_cast<std::uint8_t>(seed);
    }
    return true;
  };
  auto started = pairing::pake::ServerPake::start(codes, binding, fixed);
  if (!started) {
    std::abort();
  }

  Reader in{data, size};
  const std::size_t count = in.byte() % 6;
  std::vector<pairing::pake::Reply> replies;
  for (std::size_t i = 0; i < count; ++i) {
    pairing::pake::Reply reply;
    reply.packet = in.bytes(in.byte() % 40);
    reply.mac = in.bytes(in.byte() % 40);
    replies.push_back(std::move(reply));
  }
  const auto outcome = std::move(started->pake).finish(replies);
  // Replies made without the scalar can't match.
  if (outcome && outcome->has_value()) {
    std::abort();
  }
  return 0;
}
