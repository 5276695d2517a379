#pragma once
// The WebRTC connection, sans-IO and receive-only: one offer answered as an
// ICE-lite DTLS server; datagrams and timeouts go in, datagrams to send,
// events and the next deadline come out.
//
// Driving it: create, add_local_candidate, accept_offer. Then for every
// datagram call handle_input (or classify it first and call
// handle_classified), and when the deadline has come handle_timeout; after
// either, call poll_output until it yields the next deadline, sending each
// Transmit and taking each Event. Feed nothing new while output is pending.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/system.hpp"
#include "transport/rtc/addr.hpp"
#include "transport/rtc/datagram.hpp"
#include "transport/rtc/dtls.hpp"
#include "transport/rtc/error.hpp"
#include "transport/rtc/ice.hpp"
#include "transport/rtc/sdp.hpp"
#include "transport/rtc/srtp.hpp"
#include "transport/rtp/session.hpp"
#include "transport/sctp/association.hpp"

namespace transport::rtc {

// Header-extension URIs the stack knows.
inline constexpr std::string_view kExtAudioLevel = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
inline constexpr std::string_view kExtAbsSendTime =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view kExtTransportCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kExtMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kExtAbsCaptureTime =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
inline constexpr std::string_view kExtRid = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kExtRepairedRid =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kExtVideoOrientation = "urn:3gpp:video-orientation";

struct Config {
  bool ice_lite = true;
  std::vector<sdp::VideoFormat> video;  // the room's order
  bool opus = true;
  // How long a gap is waited for: audio in packets, video in whole frames
  // behind the gap.
  std::size_t reorder_audio = 15, reorder_video = 30;
  std::vector<sdp::Extmap> extensions;
  // Every draw the stack makes itself: ICE credentials, session id, SSRC and
  // the certificate's serial (the key and DTLS's own randoms stay OpenSSL's).
  base::RandomFill random = base::os_random;

  // Ice lite, no video, Opus, the standard extension map.
  static Config defaults();
};

struct Datagram {
  SocketAddr source, destination;
  std::span<const std::uint8_t> bytes;
  base::Instant now;
};

struct Transmit {
  SocketAddr destination;
  std::vector<std::uint8_t> bytes;
};

struct Connected {};
struct IceStateChanged {
  IceState state;
};
using MediaData = rtp::MediaData;
using Event = std::variant<Connected, IceStateChanged, MediaData, sctp::ChannelOpen,
                           sctp::ChannelData, sctp::ChannelClosed>;
using Output = std::variant<Transmit, Event, base::Instant>;

class Rtc {
 public:
  // Crypto when no certificate or no random ICE credentials can be made
  // (config.random failed).
  static std::expected<std::unique_ptr<Rtc>, Error> create(Config config, base::Instant now);
  ~Rtc();

  // The one host candidate; refuses addresses no peer can reach
  // ("ICE bad candidate: invalid ip {}").
  std::expected<void, Error> add_local_candidate(const SocketAddr& addr);
  // Answers the offer; call once, after add_local_candidate.
  std::expected<std::string, Error> accept_offer(const sdp::SessionDescription& offer);
  // Video payloads agreed for the first video section, room order, with the
  // offer's numbers.
  const std::vector<sdp::Negotiated>& negotiated_video() const { return video_; }

  // A Drop means the datagram was not taken (lost); the session goes on.
  std::expected<void, Drop> handle_input(const Datagram& d);
  // The same for a datagram its receiver has already classified.
  std::expected<void, Drop> handle_classified(const SocketAddr& source, const Classified& c,
                                              base::Instant now);
  // An error here ends the session.
  std::expected<void, Error> handle_timeout(base::Instant now);
  // Datagrams and events in order; a deadline when nothing is left.
  std::expected<Output, Error> poll_output();

  class Writer {
   public:
    // Picture loss indication to the sender of this media.
    std::expected<void, Error> request_keyframe();

   private:
    friend class Rtc;
    Writer(Rtc* rtc, std::string mid) : rtc_(rtc), mid_(std::move(mid)) {}
    Rtc* rtc_;
    std::string mid_;
  };
  // Present once media can flow and `mid` names an accepted video section.
  std::optional<Writer> writer(std::string_view mid);

  bool channel_is_open(std::uint16_t id) const;
  std::expected<void, Error> channel_write(std::uint16_t id, std::span<const std::uint8_t> bytes,
                                           bool binary);

 private:
  Rtc() = default;
  void pump(base::Instant now);
  void send(std::vector<std::uint8_t> bytes);
  // Authenticated input other than a check: consent goes on.
  void heard_from(const SocketAddr& source, base::Instant now);
  void push(Event e);
  std::expected<void, Drop> handle_stun(const SocketAddr& source, const stun::Message& m,
                                        base::Instant now);
  std::expected<void, Drop> handle_srtp(const SocketAddr& source, const Classified& c,
                                        base::Instant now);

  Config config_;
  base::Instant now_{};
  std::shared_ptr<const Certificate> cert_;
  std::string ufrag_, pwd_;
  std::uint64_t session_id_ = 0;
  std::uint32_t local_ssrc_ = 0;
  std::optional<SocketAddr> candidate_;
  bool accepted_ = false;
  std::vector<sdp::Negotiated> video_;
  std::vector<std::string> video_mids_;

  std::unique_ptr<IceLite> ice_;
  std::unique_ptr<DtlsServer> dtls_;
  std::unique_ptr<Srtp> srtp_;
  std::unique_ptr<rtp::Session> rtp_;
  std::unique_ptr<sctp::Association> sctp_;
  std::optional<base::Instant> dtls_deadline_;
  bool connected_ = false;
  std::optional<Error> fatal_;

  std::deque<Transmit> transmits_;
  std::deque<Event> events_;
  std::vector<std::uint8_t> scratch_;
};

// The refusal of a host candidate address, or nothing when usable.
std::optional<Error> bad_candidate(const IpAddr& ip);

}  // namespace transport::rtc
