#include "transport/sctp/packet.hpp"

#include <cstddef>

namespace transport::sctp {
namespace {

constexpr std::size_t kCommonHeader = 12;

std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::size_t>(b[at]) << 8 | b[at + 1];
}

std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Type-length-value items (parameters, error causes) filling body[from..].
bool tlvs_tile(std::span<const std::uint8_t> body, std::size_t from) {
  if (body.size() < from) {
    return false;
  }
  std::size_t at = from;
  while (at < body.size()) {
    if (body.size() - at < 4) {
      return false;
    }
    const std::size_t len = be16(body, at + 2);
    if (len < 4 || len > body.size() - at) {
      return false;
    }
    at += pad4(len);  // the last item's padding lies outside the chunk
  }
  return true;
}

}  // namespace

bool well_formed(std::span<const std::uint8_t> packet) {
  if (packet.size() < kCommonHeader) {
    return false;
  }
  std::size_t at = kCommonHeader;
  std::size_t chunks = 0;
  bool lone_kind = false;
  while (at < packet.size()) {
    if (packet.size() - at < 4) {
      return false;
    }
    const std::uint8_t type = packet[at];
    const std::size_t len = be16(packet, at + 2);
    if (len < 4 || len > packet.size() - at) {
      return false;
    }
    const auto chunk = packet.subspan(at, len);
    switch (type) {
      case 1:  // INIT
      case 2:  // INIT ACK
        lone_kind = true;
        if (!tlvs_tile(chunk, 20)) {
          return false;
        }
        break;
      case 14:  // SHUTDOWN COMPLETE
        lone_kind = true;
        break;
      case 4:     // HEARTBEAT
      case 5:     // HEARTBEAT ACK
      case 6:     // ABORT
      case 9:     // ERROR
      case 130:   // RE-CONFIG
      case 0x80:  // ASCONF ACK
        if (!tlvs_tile(chunk, 4)) {
          return false;
        }
        break;
      case 0xc1:  // ASCONF: a sequence number, then parameters
        if (!tlvs_tile(chunk, 8)) {
          return false;
        }
        break;
      default:
        break;
    }
    ++chunks;
    const std::size_t step = pad4(len);
    if (step > packet.size() - at) {
      // Only the last chunk may lack its padding.
      at = packet.size();
      break;
    }
    at += step;
  }
  if (chunks == 0) {
    return false;
  }
  return !(lone_kind && chunks > 1);
}

}  // namespace transport::sctp
