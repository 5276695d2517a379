#pragma once
// The presenter control messages: records, enumerations, their JSON forms
// (written compact; read as an object tagged by "type" or as an array), the
// debug form that log lines print and the display forms.
//
// Boost-free on purpose: the asynchronous frame reader and writer live in
// "protocol/frame.hpp".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "media_types/codec.hpp"

namespace protocol {

using media_types::codec::VideoCodec;

// --- enumerations -------------------------------------------------------------

enum class ClientKind : std::uint8_t { Desktop = 0, Mobile = 1, Browser = 2 };
enum class ShareState : std::uint8_t { Sharing = 0, Paused = 1, NotSharing = 2 };
enum class OnOff : std::uint8_t { On = 0, Off = 1 };
enum class PakeFailure : std::uint8_t { WrongCode = 0, LockedOut = 1 };
enum class ErrorCode : std::uint8_t {
  IncompatibleVersion = 0,
  NoCommonCodec = 1,
  UnexpectedMessage = 2,
  Timeout = 3,
  ResumeFailed = 4,
  Other = 5,
};

// JSON texts ("desktop", "not_sharing", "locked_out", ...).
std::string_view json_name(ClientKind v);
std::string_view json_name(ShareState v);
std::string_view json_name(OnOff v);
std::string_view json_name(PakeFailure v);
std::string_view json_name(ErrorCode v);

// Debug names ("Desktop", "NotSharing", "LockedOut", ...).
std::string_view debug_name(ClientKind v);
std::string_view debug_name(ShareState v);
std::string_view debug_name(OnOff v);
std::string_view debug_name(PakeFailure v);
std::string_view debug_name(ErrorCode v);

// --- records --------------------------------------------------------------------

// A byte string carried as lower-case hexadecimal text.
struct Hex {
  std::vector<std::uint8_t> bytes;

  // Two lower-case digits per byte; empty for no bytes. Deliberately no fmt
  // formatter: most Hex values are secrets that must not reach a log line.
  std::string display() const;
  // "Hex(0aff)"
  std::string debug() const;
  // For secrets in log lines: "Hex(<redacted 32 bytes>)".
  std::string redacted() const;

  enum class ParseError { OddLength, NotHex };
  // "odd-length hex", "invalid hex"
  static std::string_view text(ParseError e);
  // Even length and only 0-9, a-f; odd length is checked first.
  static std::expected<Hex, ParseError> parse(std::string_view text);

  friend bool operator==(const Hex&, const Hex&) = default;
};

struct Version {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  // "1.5"
  std::string display() const;
  friend bool operator==(const Version&, const Version&) = default;
};

// The room's own version; a presenter is compatible when its major is 1.
inline constexpr Version VERSION{1, 5};

struct Resume {
  Hex session;  // the session token from PakeOk
  Hex mac;      // the presenter's resume confirmation
  friend bool operator==(const Resume&, const Resume&) = default;
};

struct PakeReply {
  Hex packet;  // the presenter's key-exchange reply
  Hex mac;     // the presenter's key confirmation
  friend bool operator==(const PakeReply&, const PakeReply&) = default;
};

// The list a message takes when it names no codecs: vp8 alone.
std::vector<VideoCodec> legacy_codecs();

// --- messages, in wire order ----------------------------------------------------

struct Hello {
  Version version;
  std::string client_os;
  std::string client_name;
  ClientKind client_kind = ClientKind::Desktop;
  std::vector<VideoCodec> video_codecs = legacy_codecs();
  bool resumes = false;
  std::optional<Resume> resume;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Busy {
  friend bool operator==(const Busy&, const Busy&) = default;
};

struct Pake {
  std::vector<Hex> candidates;
  std::vector<PakeReply> replies;
  friend bool operator==(const Pake&, const Pake&) = default;
};

struct PakeOk {
  Hex mac;
  Hex token;
  std::vector<VideoCodec> video_codecs = legacy_codecs();
  std::uint32_t video_tracks = 1;
  bool audio = false;
  std::optional<std::uint32_t> resume_secs;
  friend bool operator==(const PakeOk&, const PakeOk&) = default;
};

struct ResumeOk {
  Hex mac;
  friend bool operator==(const ResumeOk&, const ResumeOk&) = default;
};

struct PakeFail {
  PakeFailure reason = PakeFailure::WrongCode;
  std::optional<std::uint64_t> retry_after_secs;
  friend bool operator==(const PakeFail&, const PakeFail&) = default;
};

struct Offer {
  std::string sdp;
  std::optional<Hex> mac;
  friend bool operator==(const Offer&, const Offer&) = default;
};

struct Answer {
  std::string sdp;
  std::optional<Hex> mac;
  friend bool operator==(const Answer&, const Answer&) = default;
};

struct View {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const View&, const View&) = default;
};

struct State {
  ShareState state = ShareState::Sharing;
  friend bool operator==(const State&, const State&) = default;
};

struct Audio {
  OnOff audio = OnOff::On;
  friend bool operator==(const Audio&, const Audio&) = default;
};

struct VideoRegion {
  bool active = false;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const VideoRegion&, const VideoRegion&) = default;
};

struct Heartbeat {
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct Bye {
  friend bool operator==(const Bye&, const Bye&) = default;
};

struct Error {
  ErrorCode code = ErrorCode::Other;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// Any "type" text the room does not know.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

using Message = std::variant<Hello, Busy, Pake, PakeOk, ResumeOk, PakeFail, Offer, Answer, View,
                             State, Audio, VideoRegion, Heartbeat, Bye, Error, Unknown>;

// The "type" text of the message's variant ("hello", "pake_ok", ...).
std::string_view type_name(const Message& m);

// --- JSON -------------------------------------------------------------------------

// Compact JSON: "type" first, then the fields in order, optional ones left out
// when absent. This is also the text form used for browser presenters.
std::string to_json(const Message& m);
void write_json(json::Writer& w, const Message& m);

// Reads a parsed value in object or array form.
std::expected<Message, json::Error> from_value(const json::Value& v);

// Parses one whole text (127 nesting levels, only JSON white space after the
// value) and reads it. The text form's reader.
std::expected<Message, json::Error> from_json(std::string_view text);

// --- debug forms --------------------------------------------------------------------
//
// The structural form of log lines, e.g. View { width: 1920, height: 1080 }.
// Presenter texts appear quoted and capped; session tokens, MACs and resume
// confirmations appear as Hex(<redacted N bytes>), never in full.

std::string debug(const Message& m);
std::string debug(const Version& v);
std::string debug(const Resume& r);
std::string debug(const PakeReply& r);

}  // namespace protocol

template <>
struct fmt::formatter<protocol::Version> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const protocol::Version& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.display(), ctx);
  }
};
