#pragma once
// The gateway protocol: one JSON object per WebSocket text frame, "v" and
// "type" beside the message's fields, in both directions.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace protocol::gateway {

inline constexpr std::uint16_t VERSION = 1;

template <class M>
struct Envelope {
  std::uint16_t v = VERSION;
  M message;
};

enum class EnrollState : std::uint8_t { Approved, Pending, Rejected, BadCode, RateLimited };
enum class AuthState : std::uint8_t { Ok, Pending, Rejected, ReenrollRequired, Removed };

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct ManagedSettings {
  std::optional<std::string> room_name;
  std::optional<std::string> text_color;
  std::optional<std::string> background_color;
  std::optional<bool> fullscreen_during_session;
  std::optional<bool> start_fullscreen;
  std::optional<bool> address_hint;
  std::optional<std::uint32_t> code_length;
  std::optional<std::uint64_t> code_rotation_secs;
  std::optional<std::uint64_t> code_grace_secs;
  std::optional<std::vector<std::string>> video_codecs;
  std::optional<std::uint8_t> audio_volume;
  friend bool operator==(const ManagedSettings&, const ManagedSettings&) = default;
};

struct BackgroundRef {
  std::string sha256;
  std::string ext;
  friend bool operator==(const BackgroundRef&, const BackgroundRef&) = default;
};

// --- gateway to room -----------------------------------------------------------

namespace to_room {
struct Challenge {
  std::string nonce;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct EnrollResult {
  EnrollState state{};
  std::optional<std::string> room_id;
  std::optional<std::string> public_url;
  std::optional<std::uint64_t> retry_after;
  std::optional<std::string> fingerprint;
  friend bool operator==(const EnrollResult&, const EnrollResult&) = default;
};
struct AuthResult {
  AuthState state{};
  bool sharing = false;
  std::optional<std::string> public_url;
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};
struct Sharing {
  bool sharing = false;
  friend bool operator==(const Sharing&, const Sharing&) = default;
};
struct SessionStart {
  std::string session_id;
  std::string client_ip;
  std::vector<IceServer> ice_servers;
  friend bool operator==(const SessionStart&, const SessionStart&) = default;
};
struct Signal {
  std::string session_id;
  std::string payload;
  friend bool operator==(const Signal&, const Signal&) = default;
};
struct SessionEnd {
  std::string session_id;
  std::string reason;
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};
struct Managed {
  std::uint64_t revision = 0;
  std::string group;
  ManagedSettings settings;
  std::optional<BackgroundRef> background;
  friend bool operator==(const Managed&, const Managed&) = default;
};
struct Background {
  std::string sha256;
  std::string ext;
  std::string data;
  friend bool operator==(const Background&, const Background&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace to_room

using ToRoom =
    std::variant<to_room::Challenge, to_room::EnrollResult, to_room::AuthResult, to_room::Sharing,
                 to_room::SessionStart, to_room::Signal, to_room::SessionEnd, to_room::Managed,
                 to_room::Background, to_room::Ping, to_room::Pong, to_room::Unknown>;

// --- room to gateway -----------------------------------------------------------

enum class Presence : std::uint8_t { Idle = 0, Presenting = 1 };

struct View {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const View&, const View&) = default;
};

struct PresenterInfo {
  std::string name;
  std::string kind;
  std::string os;
  friend bool operator==(const PresenterInfo&, const PresenterInfo&) = default;
};

struct Health {
  std::string room_name;
  std::string host_name;
  std::vector<std::string> addresses;
  std::uint16_t web_port = 80;
  std::vector<std::string> problems;
  std::optional<PresenterInfo> presenter;
  std::uint64_t managed_revision = 0;
  std::optional<std::string> background_sha256;
  friend bool operator==(const Health&, const Health&) = default;
};

namespace to_gateway {
struct Enroll {
  std::string code;
  std::string room_name;
  std::string hostname;
  std::string os;
  std::string version;
  std::string public_key;
  std::string signature;
};
struct Auth {
  std::string room_id;
  std::string signature;
};
struct Status {
  Presence state = Presence::Idle;
  std::string version;
  std::optional<View> view;
  std::optional<Health> health;
};
struct NeedBackground {
  std::string sha256;
};
struct Signal {
  std::string session_id;
  std::string payload;
};
struct SessionPaired {
  std::string session_id;
};
struct SessionEnd {
  std::string session_id;
  std::string reason;
  bool relayed = false;
};
struct Ping {};
struct Pong {};
struct Unknown {};
}  // namespace to_gateway

using ToGateway =
    std::variant<to_gateway::Enroll, to_gateway::Auth, to_gateway::Status,
                 to_gateway::NeedBackground, to_gateway::Signal, to_gateway::SessionPaired,
                 to_gateway::SessionEnd, to_gateway::Ping, to_gateway::Pong, to_gateway::Unknown>;

// What a browser session sends toward the gateway.
namespace session_out {
struct Signal {
  std::string text;
};
struct Paired {};
}  // namespace session_out
using SessionOut = std::variant<session_out::Signal, session_out::Paired>;

// --- operations ----------------------------------------------------------------

// Compact JSON: "v" first, then "type", then the fields in declaration order;
// absent values are left out. Never fails.
std::string encode(const ToGateway& message);

// Decodes one received text. The error is the first problem found, its text
// "{description} at line L column C". The version is not compared here.
std::expected<Envelope<ToRoom>, json::Error> decode(std::string_view text);

// The one-line diagnostic form, e.g. AuthResult { state: Ok, sharing: false,
// public_url: None }. Texts are quoted and cut at 200 characters.
std::string debug(const ToRoom& message);
// None, or Some(...) around the message's form.
std::string debug(const std::optional<ToRoom>& message);

// The "type" text of a message sent to the gateway.
std::string_view type_name(const ToGateway& message);

std::string_view json_name(EnrollState s);
std::string_view json_name(AuthState s);
std::string_view json_name(Presence p);

}  // namespace protocol::gateway
