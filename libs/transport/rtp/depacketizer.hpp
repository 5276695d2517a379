#pragma once
// Payload formats: H.264 (RFC 6184, packetization-mode 1) into Annex-B and VP8
// (RFC 7741) into whole frames. Each call appends one packet's part of a frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace transport::rtp {

// What one packet means for the frame it belongs to.
enum class PacketRole {
  Head,          // may begin a frame
  Continuation,  // needs the packets before it
  Ignored,       // carries nothing we output (unsupported NAL unit types)
  Malformed,     // the frame cannot be trusted
};

// H.264: single NAL unit (1-23), STAP-A (24) and FU-A (28); other types are
// ignored. `fu_open` tracks an FU-A in progress within the frame.
struct H264Depacketizer {
  bool fu_open = false;
  PacketRole append(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
};

struct Vp8Descriptor {
  bool start = false;                       // S bit
  std::uint8_t partition = 0;               // PID
  std::optional<std::uint16_t> picture_id;  // 7 or 15 bits
  std::optional<std::uint8_t> tl0_pic_idx;
  std::optional<std::uint8_t> tid;
  bool layer_sync = false;
  std::optional<std::uint8_t> key_idx;
  std::size_t size = 0;  // bytes of descriptor before the VP8 payload
};

// Parses the descriptor; none when it is cut short or no payload follows it.
std::optional<Vp8Descriptor> parse_vp8_descriptor(std::span<const std::uint8_t> payload);

// VP8: a frame begins at S=1 with partition 0; the payloads are concatenated.
PacketRole vp8_append(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

}  // namespace transport::rtp
