#pragma once
// Data channel establishment (RFC 8832): the OPEN and ACK messages and the
// payload protocol identifiers of WebRTC data channels (RFC 8831).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace transport::sctp::dcep {

inline constexpr std::uint32_t kPpidControl = 50;
inline constexpr std::uint32_t kPpidText = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidTextEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

inline constexpr std::uint8_t kMessageAck = 0x02;
inline constexpr std::uint8_t kMessageOpen = 0x03;

enum class Reliability : std::uint8_t { Reliable, Rexmit, Timed };

struct Open {
  bool unordered = false;
  Reliability reliability = Reliability::Reliable;
  std::uint32_t reliability_param = 0;  // retransmissions or milliseconds
  std::uint16_t priority = 0;
  std::string label;
  std::string protocol;
  bool operator==(const Open&) const = default;
};

// None for anything that is not a well-formed OPEN with a known channel type.
std::optional<Open> parse_open(std::span<const std::uint8_t> msg);
std::vector<std::uint8_t> build_open(const Open& open);

bool is_ack(std::span<const std::uint8_t> msg);

}  // namespace transport::sctp::dcep
