#pragma once
// Sorting one datagram of the media port by its first byte, once, so that the
// layers after it get the kind (and for STUN the parsed message) instead of
// looking again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "transport/rtc/stun.hpp"

namespace transport::rtc {

// RFC 7983, first byte of the datagram:
//   0..3      STUN
//   16..19    ZRTP          (not ours)
//   20..63    DTLS
//   64..79    TURN channel  (not ours)
//   128..191  RTP and RTCP; RTCP when the second byte (its packet type, with
//             RTP's marker bit in the same place) is 192..223 (RFC 5761)
enum class DatagramKind { Stun, Dtls, Rtp, Rtcp };

// Why a datagram was not taken in. The receiver counts them per reason.
enum class Drop : std::uint8_t {
  UnknownKind,      // empty, or a first byte outside the ranges above
  MalformedStun,    // in the STUN range but not a well-formed message
  TooShort,         // RTP or RTCP shorter than its fixed header
  RefusedCheck,     // not a binding request for us, or not authenticated
  UncheckedSource,  // DTLS, RTP or RTCP from an address that passed no check
  NotReady,         // no offer accepted yet, or SRTP not keyed yet
  Unauthenticated,  // SRTP or SRTCP that fails authentication, or a replay
  SessionOver,      // the session already failed
};
inline constexpr std::size_t kDropReasons = 8;
using DropCounts = std::array<std::uint64_t, kDropReasons>;

// "unknown_kind", "malformed_stun", ...
std::string_view drop_name(Drop d);

struct Classified {
  DatagramKind kind = DatagramKind::Stun;
  std::span<const std::uint8_t> bytes;
  std::optional<stun::Message> stun;  // set for Stun; points into `bytes`
};

std::expected<Classified, Drop> classify(std::span<const std::uint8_t> bytes);

}  // namespace transport::rtc
