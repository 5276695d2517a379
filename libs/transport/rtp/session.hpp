#pragma once
// The media plane of the receive-only WebRTC stack, after SRTP: demultiplexing
// by mid, SSRC and payload type, RTX, reordering, frame assembly and
// depacketising, and the RTCP the receiver owes its sender (receiver reports,
// NACK, PLI, transport-wide feedback). No thread, no socket: the owner feeds
// packets and timeouts and polls for media and RTCP.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "media_types/codec.hpp"
#include "transport/rtp/packet.hpp"

namespace transport::rtp {

// One m-section of the negotiated session.
struct Section {
  std::string mid;
  bool audio = false;
  ExtensionIds ext;
  std::vector<std::uint32_t> ssrcs;                          // a=ssrc lines
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fid;  // a=ssrc-group:FID media rtx
  // Feedback the sender agreed to for this section's video: generic NACK, PLI.
  bool nack = true, pli = true;
};

struct VideoPayload {
  std::uint8_t pt = 0;
  std::optional<std::uint8_t> rtx_pt;
  media_types::codec::VideoCodec codec;
};

struct Config {
  std::vector<Section> sections;
  std::vector<VideoPayload> video;
  std::uint8_t opus_pt = 111;
  // How long a gap is waited for: audio in packets behind it, video in whole
  // frames behind it.
  std::size_t reorder_audio = 2, reorder_video = 3;
  bool transport_cc = true;
  std::uint32_t local_ssrc = 0;
};

// One complete video frame (H.264 Annex-B or one VP8 frame) or one Opus packet.
struct MediaData {
  std::string mid;
  bool audio = false;
  std::uint8_t pt = 0;
  std::uint64_t rtp_time = 0;  // unwrapped RTP timestamp
  std::optional<base::WallTime> capture;
  bool contiguous = true;  // false when packets were lost since the last delivered one
  std::shared_ptr<const std::vector<std::uint8_t>> data;
};

class Session {
 public:
  explicit Session(Config config);
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // A plain RTP packet (after SRTP unprotect) that arrived at `now`.
  void on_rtp(std::span<const std::uint8_t> plain_rtp, base::Instant now);
  // A plain compound RTCP packet (after SRTCP unprotect).
  void on_rtcp(std::span<const std::uint8_t> plain_rtcp, base::Instant now);

  // Complete frames and Opus packets, in order per stream.
  std::optional<MediaData> poll_media();

  // The next compound RTCP packet to protect and send, or none. Call until it
  // returns none after every input and timeout.
  std::optional<std::vector<std::uint8_t>> poll_rtcp(base::Instant now);

  // Queues a picture loss indication; false when no SSRC is known for the mid.
  bool request_keyframe(std::string_view mid);

  void handle_timeout(base::Instant now);
  // When the session next wants handle_timeout or poll_rtcp; an instant in the
  // past while output waits; Instant::max() when nothing is scheduled.
  base::Instant next_timeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport::rtp
