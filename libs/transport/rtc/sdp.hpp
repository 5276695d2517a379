#pragma once
// Session descriptions: reading a sender's offer and writing our answer.
// Receive-only, answerer-only; only what a WebRTC offer carries is modelled.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/rtc/addr.hpp"
#include "transport/rtc/error.hpp"

namespace transport::rtc::sdp {

enum class Kind { Audio, Video, Application, Other };
enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

struct Payload {
  std::uint8_t pt = 0;
  std::string name;  // as written ("VP8", "H264", "rtx", "opus")
  std::uint32_t clock = 0;
  std::optional<std::uint16_t> channels;
  std::string fmtp;                  // parameters as written, empty when none
  std::vector<std::string> rtcp_fb;  // "nack", "nack pli", "ccm fir", ...
};

struct Extmap {
  std::uint8_t id = 0;
  std::string uri;
};

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-256", ...
  std::vector<std::uint8_t> value;
};

struct Candidate {
  std::string transport;  // lower case: "udp", "tcp"
  std::string address;
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "relay", ...
};

struct Media {
  Kind kind = Kind::Other;
  std::string kind_text;  // "video", "audio", "application", ...
  std::uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::string mid;  // empty when the section has none
  std::optional<std::string> ice_ufrag, ice_pwd, setup;
  std::vector<Fingerprint> fingerprints;
  Direction direction = Direction::SendRecv;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  bool bundle_only = false;
  std::vector<Payload> payloads;  // in the order of the m= line
  std::vector<Extmap> extmaps;
  std::vector<std::uint32_t> ssrcs;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fid;
  std::vector<Candidate> candidates;
  // Data channels: new form "UDP/DTLS/SCTP webrtc-datachannel" + a=sctp-port,
  // old form "DTLS/SCTP <port>" + a=sctpmap.
  bool sctp_legacy = false;
  std::optional<std::uint16_t> sctp_port;
  std::optional<std::size_t> max_message_size;

  bool rejected() const { return port == 0 && !bundle_only; }
  const Payload* payload(std::uint8_t pt) const;
};

struct SessionDescription {
  std::optional<std::string> ice_ufrag, ice_pwd, setup;
  std::vector<Fingerprint> fingerprints;
  bool ice_lite = false;
  std::vector<std::vector<std::string>> bundle_groups;
  std::vector<Media> media;
};

// Upper bounds on what a description may hold, so hostile input costs little.
inline constexpr std::size_t kMaxText = 256 * 1024;
inline constexpr std::size_t kMaxMedia = 32;

// Syntax problems are SdpSyntax errors with "line N: ..." details; a
// description that parses but does not fit together (unknown BUNDLE mid, no
// credentials, ...) is SdpInconsistent.
std::expected<SessionDescription, Error> parse_offer(std::string_view text);

// What we answer with.
struct VideoFormat {
  std::string name;  // "VP8" or "H264"
  std::uint8_t pt = 0, rtx_pt = 0;
  std::string fmtp;
  std::vector<std::string> rtcp_fb;
};

struct LocalConfig {
  std::vector<VideoFormat> video;  // room order
  bool opus = true;
  std::vector<Extmap> extensions;  // our map by URI; answered with the offer's ids
};

struct LocalParams {
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint_sha256;  // "AA:BB:..."
  SocketAddr candidate;
  std::uint64_t session_id = 0;
};

// One negotiated payload, with the offer's numbers (which the sender uses).
struct Negotiated {
  std::string name;
  std::uint8_t pt = 0;
  std::optional<std::uint8_t> rtx_pt;
  // Feedback both sides listed for this payload: generic NACK, PLI.
  bool nack = false, pli = false;
};

struct AcceptedMedia {
  std::size_t index = 0;  // into SessionDescription::media
  Kind kind = Kind::Other;
  std::string mid;
  std::vector<Negotiated> video;  // room order, only for video
  std::optional<std::uint8_t> opus_pt;
  std::vector<Extmap> extensions;  // ids as offered
  // Transport-wide feedback: both its header extension and its rtcp-fb were
  // agreed; the answer names either both or neither.
  bool transport_cc = false;
};

struct Answer {
  std::string text;
  std::vector<AcceptedMedia> accepted;
  // The offer's credentials and fingerprints for the bundle transport.
  std::string remote_ufrag, remote_pwd;
  std::vector<Fingerprint> remote_fingerprints;
  std::optional<std::uint16_t> remote_sctp_port;
  std::size_t max_message_size = 65536;
};

// Unanswerable when no section can be received or the DTLS role is wrong.
std::expected<Answer, Error> answer(const SessionDescription& offer, const LocalConfig& local,
                                    const LocalParams& params);

// "sha-256 AA:BB:..." pieces.
std::string hex_fingerprint(const std::vector<std::uint8_t>& digest);

}  // namespace transport::rtc::sdp
