#pragma once
// RTP fixed header (RFC 3550) and header extensions (RFC 8285), read in place.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/clock.hpp"

namespace transport::rtp {

// Header-extension ids of one m-section; ids are per section because some
// senders reuse an id for different extensions in different sections.
struct ExtensionIds {
  std::optional<std::uint8_t> mid, abs_capture_time, transport_cc, abs_send_time, rid, repaired_rid;
};

struct RtpHeader {
  bool marker = false;
  std::uint8_t pt = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t ext_profile = 0;
  std::span<const std::uint8_t> ext;      // extension elements, after the 4-byte block header
  std::span<const std::uint8_t> payload;  // padding removed
};

// Parses a plain RTP packet; none when it is not version 2 or any length lies.
std::optional<RtpHeader> parse_rtp(std::span<const std::uint8_t> packet);

// The element with `id` in the header's extension block (one-byte 0xBEDE or
// two-byte 0x100X form); none when absent. A malformed block ends the search.
std::optional<std::span<const std::uint8_t>> find_extension(const RtpHeader& h, std::uint8_t id);

// The extensions this stack reads, looked up in one pass with a section's ids.
struct Extensions {
  std::optional<std::string_view> mid, rid, repaired_rid;
  std::optional<std::uint64_t> abs_capture_ntp;  // UQ32.32 NTP time
  std::optional<std::uint16_t> transport_seq;
};
Extensions read_extensions(const RtpHeader& h, const ExtensionIds& ids);

// NTP UQ32.32 to wall time (RFC 4330 era rule: seconds with the top bit clear
// belong to the era starting in 2036).
base::WallTime ntp_to_wall(std::uint64_t ntp);

inline std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
inline std::uint64_t load64(const std::uint8_t* p) {
  return (std::uint64_t{load32(p)} << 32) | load32(p + 4);
}

}  // namespace transport::rtp
