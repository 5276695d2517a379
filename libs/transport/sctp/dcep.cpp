/*
 * Converts the data channel OPEN message between its big-endian wire bytes and an Open, and
 * recognises an ACK by its first byte. Parsing checks the fixed 12-byte header before reading any
 * field, then both text lengths before copying. Building writes the same layout, so the two must
 * change together.
 */
#include "transport/sctp/dcep.hpp"

namespace transport::sctp::dcep {
namespace {

constexpr std::size_t kOpenHeader = 12;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened first; a plain uint8_t would promote to signed int, and shifting by 24
  // could reach its sign bit.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::optional<Open> parse_open(std::span<const std::uint8_t> msg) {
  if (msg.size() < kOpenHeader || msg[0] != kMessageOpen) {
    return std::nullopt;
  }
  Open open;
  const std::uint8_t type = msg[1];
  open.unordered = (type & 0x80) != 0;
  // The top bit carries only ordering, so 0x81 is unordered Rexmit.
  switch (type & 0x7f) {
    case 0x00:
      open.reliability = Reliability::Reliable;
      break;
    case 0x01:
      open.reliability = Reliability::Rexmit;
      break;
    case 0x02:
      open.reliability = Reliability::Timed;
      break;
    default:
      return std::nullopt;
  }
  open.priority = be16(msg, 2);
  open.reliability_param = be32(msg, 4);
  const std::size_t label_len = be16(msg, 8);
  const std::size_t protocol_len = be16(msg, 10);
  // The size check above keeps this subtraction from wrapping, and size_t holds the largest sum,
  // 65535 + 65535 = 131070. Extra trailing bytes are accepted.
  if (msg.size() - kOpenHeader < label_len + protocol_len) {
    return std::nullopt;
  }
  const auto* text = reinterpret_cast<const char*>(msg.data() + kOpenHeader);
  open.label.assign(text, label_len);
  open.protocol.assign(text + label_len, protocol_len);
  return open;
}

std::vector<std::uint8_t> build_open(const Open& open) {
  std::vector<std::uint8_t> out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kMessageOpen);
  // The enumerators' values 0, 1 and 2 are the wire codes, so their order matters.
  out.push_back(static_cast<std::uint8_t>((open.unordered ? 0x80 : 0x00) |
                                          static_cast<std::uint8_t>(open.reliability)));
  put16(out, open.priority);
  put16(out, static_cast<std::uint16_t>(open.reliability_param >> 16));
  put16(out, static_cast<std::uint16_t>(open.reliability_param));
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

bool is_ack(std::span<const std::uint8_t> msg) { return !msg.empty() && msg[0] == kMessageAck; }

}  // namespace transport::sctp::dcep
