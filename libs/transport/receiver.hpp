#pragma once
// The media port: one UDP socket, at most one WebRTC session, and the events
// the media thread needs from it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/system.hpp"
#include "media_types/codec.hpp"
#include "transport/error.hpp"
#include "transport/rtc/rtc.hpp"
#include "transport/socket.hpp"

namespace transport::recv {

using media_types::codec::VideoCodec;
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct RecvEvent {
  struct Connected {};
  struct Video {
    std::optional<base::WallTime> capture;
    Bytes data;
    std::size_t track = 0;
    bool keyframe = false;
    std::uint64_t rtp_time = 0;  // unwrapped RTP timestamp
  };
  struct Audio {
    Bytes data;
    std::uint64_t rtp_time = 0;
    std::optional<base::WallTime> capture;
  };
  struct Disconnected {};
  struct ChannelOpen {};
  struct ChannelText {
    std::string text;
  };
  struct ChannelClosed {};
  std::variant<Connected, Video, Audio, Disconnected, ChannelOpen, ChannelText, ChannelClosed>
      value;
};

enum class KeyframeState { Waiting, Flowing, NeedKeyframe };

struct VideoTrack {
  std::string mid;
  KeyframeState state = KeyframeState::Waiting;
  std::optional<base::Instant> last_request;
  std::uint32_t requests = 0;
};

struct Counters {
  std::uint64_t frames_in = 0, lost = 0, skipped = 0, keyframe_requests = 0, retransmits_in = 0,
                audio_packets = 0;
  // Datagrams not taken in, by reason (indexed by rtc::Drop).
  rtc::DropCounts dropped{};
  bool operator==(const Counters&) const = default;
};

struct Session {
  std::optional<std::uint16_t> channel;
  std::unique_ptr<rtc::Rtc> rtc;
  base::Instant next_timeout;
  std::optional<base::Instant> connected_at;
  rtc::SocketAddr local_addr;
  std::vector<VideoTrack> video;
  std::vector<rtc::SocketAddr> relay_addrs;
  std::optional<std::uint8_t> rtx_pt;
  VideoCodec codec;
  std::optional<std::string> audio_mid;
  bool relayed = false;
};

// Whether one complete frame starts a new picture chain.
bool is_keyframe(VideoCodec codec, std::span<const std::uint8_t> frame);

// Smallest gap after the last request: 300 ms, then doubling, at most 2 s.
base::Duration request_interval(std::uint32_t requests);

// Whether track `index` may ask for a keyframe now (state, "connected" grace
// of one second for a waiting track 0, and the back-off).
bool wants_keyframe(const VideoTrack& track, std::size_t index,
                    std::optional<base::Instant> connected_at, base::Instant now);

// Turns one stack event into receiver events (gating video on keyframes).
void map_event(Session& s, Counters& c, rtc::Event ev, base::Instant now,
               std::vector<RecvEvent>& out);

// Sends the stack's pending output and keeps its events; stops at its deadline.
std::expected<void, Error> drain(Session& s, const Socket& socket,
                                 std::vector<rtc::Event>& scratch);

class Receiver {
 public:
  static constexpr std::size_t kBufferSize = 2000;

  // `random` draws what the stack makes itself for each session (ICE
  // credentials, SSRC).
  static std::expected<Receiver, Error> bind_on(
      const rtc::SocketAddr& addr, const base::Clock& clock = base::SystemClock::instance(),
      base::RandomFill random = base::os_random);

  std::expected<std::pair<std::string, VideoCodec>, Error> start(
      std::string_view offer, const rtc::IpAddr& local_ip, std::span<const VideoCodec> accepted);
  std::expected<void, Error> poll(base::Duration timeout, std::vector<RecvEvent>& out);
  bool channel_send(std::string_view text);
  void stop() {
    session_.reset();
    scratch_.clear();  // events of the old session must not reach the next one
  }

  std::uint16_t port() const { return port_; }
  std::size_t video_tracks() const { return session_ ? session_->video.size() : 0; }
  std::optional<VideoCodec> codec() const {
    return session_ ? std::optional(session_->codec) : std::nullopt;
  }
  bool relayed() const { return session_ && session_->relayed; }
  // Reads the six counters and sets them to zero.
  Counters take_counters() { return std::exchange(counters_, Counters{}); }
  // After a decoding error: drop that track's frames until a keyframe.
  void need_keyframe(std::size_t track);

  const std::optional<Session>& session() const { return session_; }

 private:
  Receiver() = default;
  void request_keyframes(base::Instant now);
  // Sorts one datagram once and hands it to the stack; counts what is dropped.
  void take_in(Session& s, std::span<const std::uint8_t> bytes, const rtc::SocketAddr& source,
               base::Instant now);

  const base::Clock* clock_ = nullptr;
  base::RandomFill random_;
  std::optional<Session> session_;
  std::vector<std::uint8_t> buffer_;
  std::vector<rtc::Event> scratch_;
  Socket socket_;
  std::uint16_t port_ = 0;
  Counters counters_;
};

}  // namespace transport::recv
