/*
 * Sorts a datagram into a kind or a drop reason, and gives each reason its name. STUN is parsed
 * here, while the other kinds are judged by their leading bytes and length alone. The result
 * borrows the caller's bytes, so that buffer must outlive it.
 */
#include "transport/rtc/datagram.hpp"

namespace transport::rtc {
namespace {

constexpr std::size_t kStunHeader = 20;
constexpr std::size_t kRtpHeader = 12;
constexpr std::size_t kRtcpHeader = 8;

}  // namespace

std::string_view drop_name(Drop d) {
  switch (d) {
    case Drop::UnknownKind:
      return "unknown_kind";
    case Drop::MalformedStun:
      return "malformed_stun";
    case Drop::TooShort:
      return "too_short";
    case Drop::RefusedCheck:
      return "refused_check";
    case Drop::UncheckedSource:
      return "unchecked_source";
    case Drop::NotReady:
      return "not_ready";
    case Drop::Unauthenticated:
      return "unauthenticated";
    case Drop::SessionOver:
      return "session_over";
  }
  return "unknown";
}

std::expected<Classified, Drop> classify(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return std::unexpected(Drop::UnknownKind);
  }
  const std::uint8_t first = bytes[0];
  if (first <= 3) {
    // Short input never reaches the parser; it ends as MalformedStun, not TooShort.
    auto m = bytes.size() >= kStunHeader ? stun::parse(bytes) : std::nullopt;
    if (!m) {
      return std::unexpected(Drop::MalformedStun);
    }
    return Classified{DatagramKind::Stun, bytes, std::move(m)};
  }
  if (first >= 20 && first <= 63) {
    return Classified{DatagramKind::Dtls, bytes, std::nullopt};
  }
  if (first >= 128 && first <= 191) {
    // The smaller RTCP minimum comes first, which also makes bytes[1] readable. Payload type 96
    // with the marker bit gives 224, just past the RTCP range, so it goes on to the 12-byte RTP
    // check.
    if (bytes.size() < kRtcpHeader) {
      return std::unexpected(Drop::TooShort);
    }
    // RTCP packet types 192-223 sit where an RTP marker bit and payload type would (RFC 5761).
    if (bytes[1] >= 192 && bytes[1] <= 223) {
      return Classified{DatagramKind::Rtcp, bytes, std::nullopt};
    }
    if (bytes.size() < kRtpHeader) {
      return std::unexpected(Drop::TooShort);
    }
    return Classified{DatagramKind::Rtp, bytes, std::nullopt};
  }
  return std::unexpected(Drop::UnknownKind);
}

}  // namespace transport::rtc
