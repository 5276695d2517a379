// Writing gateway messages and the diagnostic form of received ones.
#include <fmt/format.h>

#include <array>
#include <type_traits>

#include "base/text.hpp"
#include "protocol/gateway.hpp"

namespace protocol::gateway {
namespace {

namespace tg = to_gateway;
namespace tr = to_room;

// Looked up by variant index, so the names must stand in the order of ToGateway's alternatives:
// Enroll is 0, Unknown is 9. The size follows the variant, so a surplus name does not compile, but
// a forgotten one does and leaves an empty text at the end.
constexpr std::array<std::string_view, std::variant_size_v<ToGateway>> kTypes = {
    "enroll",      "auth", "status", "need_background", "signal", "session_paired",
    "session_end", "ping", "pong",   "unknown"};

// Writes one complete object as a value, so the caller must have written its key first. The keys
// follow the declaration order of Health, which the encode tests compare literally.
void write_health(json::Writer& w, const Health& h) {
  w.begin_object();
  w.key("room_name").string(h.room_name);
  w.key("host_name").string(h.host_name);
  // Lists are written even when empty, as [], so the receiver sees the key in every health object.
  w.key("addresses").begin_array();
  for (const auto& a : h.addresses) {
    w.string(a);
  }
  w.end_array();
  // The brace form accepts only a widening conversion, so a port field changed to a signed type
  // would fail to compile here.
  w.key("web_port").number(std::uint64_t{h.web_port});
  w.key("problems").begin_array();
  for (const auto& p : h.problems) {
    w.string(p);
  }
  w.end_array();
  // The key belongs inside the condition: written outside, an absent presenter would leave a key
  // without a value and break the JSON.
  if (h.presenter) {
    w.key("presenter").begin_object();
    w.key("name").string(h.presenter->name);
    w.key("kind").string(h.presenter->kind);
    w.key("os").string(h.presenter->os);
    w.end_object();
  }
  // A plain number rather than an optional, so 0 is sent as 0 and not left out.
  w.key("managed_revision").number(h.managed_revision);
  if (h.background_sha256) {
    w.key("background_sha256").string(*h.background_sha256);
  }
  w.end_object();
}

// The write_fields overloads add only a message's own keys. encode has already opened the object
// and written "v" and "type", and closes it afterwards, so none of them may begin or end the outer
// object.
void write_fields(json::Writer& w, const tg::Enroll& m) {
  w.key("code").string(m.code);
  w.key("room_name").string(m.room_name);
  w.key("hostname").string(m.hostname);
  w.key("os").string(m.os);
  w.key("version").string(m.version);
  w.key("public_key").string(m.public_key);
  w.key("signature").string(m.signature);
}
void write_fields(json::Writer& w, const tg::Auth& m) {
  w.key("room_id").string(m.room_id);
  w.key("signature").string(m.signature);
}
// The state and version are written in every status, the version even if empty; view and health
// are independent of each other and each vanishes with its key when unset.
void write_fields(json::Writer& w, const tg::Status& m) {
  w.key("state").string(json_name(m.state));
  w.key("version").string(m.version);
  if (m.view) {
    w.key("view").begin_object();
    w.key("w").number(std::uint64_t{m.view->w});
    w.key("h").number(std::uint64_t{m.view->h});
    w.end_object();
  }
  if (m.health) {
    // Leaves the writer waiting for a value, which write_health supplies as a nested object.
    w.key("health");
    write_health(w, *m.health);
  }
}
void write_fields(json::Writer& w, const tg::NeedBackground& m) {
  w.key("sha256").string(m.sha256);
}
void write_fields(json::Writer& w, const tg::Signal& m) {
  w.key("session_id").string(m.session_id);
  w.key("payload").string(m.payload);
}
void write_fields(json::Writer& w, const tg::SessionPaired& m) {
  w.key("session_id").string(m.session_id);
}
void write_fields(json::Writer& w, const tg::SessionEnd& m) {
  w.key("session_id").string(m.session_id);
  w.key("reason").string(m.reason);
  // Written for false as well, so the receiver need not assume a default.
  w.key("relayed").boolean(m.relayed);
}
// Serves Ping, Pong and Unknown, which add nothing after the type. The constraint matters: a
// message that has fields but no overload of its own fails to compile instead of going out without
// them.
template <class R>
requires std::is_empty_v<R>
void write_fields(json::Writer&, const R&) {}

// --- diagnostic form -------------------------------------------------------------------

std::string text(const std::string& s) { return base::quote_capped(s, 200); }

// The callable sees the value only when there is one, and its std::string result goes between the
// parentheses; a missing value prints as None.
template <class T, class F>
std::string optional(const std::optional<T>& v, F&& inner) {
  return v ? "Some(" + inner(*v) + ")" : std::string("None");
}

std::string opt_text(const std::optional<std::string>& v) { return optional(v, text); }

// Takes the number by value and lets fmt pick the decimal form, so the full 64-bit range prints
// exactly: the largest value gives Some(18446744073709551615).
template <class T>
std::string opt_number(const std::optional<T>& v) {
  return optional(v, [](T n) { return fmt::format("{}", n); });
}

std::string opt_bool(const std::optional<bool>& v) {
  return optional(v, [](bool b) { return std::string(b ? "true" : "false"); });
}

// The index is needed only to skip the comma before the first element: two urls give ["a", "b"],
// none give [].
template <class T, class F>
std::string list(const std::vector<T>& items, F&& element) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "" : ", ";
    out += element(items[i]);
  }
  return out + "]";
}

// Indexed with the enum value cast to size_t, so reordering EnrollState without this table would
// print wrong names with no compile error.
constexpr std::array<std::string_view, 5> kEnrollDebug = {"Approved", "Pending", "Rejected",
                                                          "BadCode", "RateLimited"};
// Tied to the order of AuthState in the same way; ReenrollRequired is value 3 and so the fourth
// name.
constexpr std::array<std::string_view, 5> kAuthDebug = {"Ok", "Pending", "Rejected",
                                                        "ReenrollRequired", "Removed"};

std::string debug_ice(const IceServer& s) {
  return fmt::format("IceServer {{ urls: {}, username: {}, credential: {} }}", list(s.urls, text),
                     opt_text(s.username), opt_text(s.credential));
}

// Arguments match the placeholders by position alone, and many are strings of the same type, so a
// swapped pair would still compile. audio_volume is widened from its 8-bit type before printing,
// with the empty case carried over, so a volume of 0 shows as Some(0) and an unset one as None.
std::string debug_settings(const ManagedSettings& s) {
  return fmt::format(
      "ManagedSettings {{ room_name: {}, text_color: {}, background_color: {}, "
      "fullscreen_during_session: {}, start_fullscreen: {}, address_hint: {}, code_length: {}, "
      "code_rotation_secs: {}, code_grace_secs: {}, video_codecs: {}, audio_volume: {} }}",
      opt_text(s.room_name), opt_text(s.text_color), opt_text(s.background_color),
      opt_bool(s.fullscreen_during_session), opt_bool(s.start_fullscreen), opt_bool(s.address_hint),
      opt_number(s.code_length), opt_number(s.code_rotation_secs), opt_number(s.code_grace_secs),
      optional(s.video_codecs, [](const std::vector<std::string>& v) { return list(v, text); }),
      opt_number(s.audio_volume ? std::optional<unsigned>(*s.audio_volume) : std::nullopt));
}

std::string debug_ref(const BackgroundRef& r) {
  return fmt::format("BackgroundRef {{ sha256: {}, ext: {} }}", text(r.sha256), text(r.ext));
}

// Has one overload per alternative of ToRoom, each returning std::string because std::visit
// requires one common result type.
struct Debug {
  std::string operator()(const tr::Challenge& m) const {
    return fmt::format("Challenge {{ nonce: {} }}", text(m.nonce));
  }
  std::string operator()(const tr::EnrollResult& m) const {
    return fmt::format(
        "EnrollResult {{ state: {}, room_id: {}, public_url: {}, retry_after: {}, fingerprint: "
        "{} }}",
        kEnrollDebug[static_cast<std::size_t>(m.state)], opt_text(m.room_id),
        opt_text(m.public_url), opt_number(m.retry_after), opt_text(m.fingerprint));
  }
  std::string operator()(const tr::AuthResult& m) const {
    return fmt::format("AuthResult {{ state: {}, sharing: {}, public_url: {} }}",
                       kAuthDebug[static_cast<std::size_t>(m.state)], m.sharing,
                       opt_text(m.public_url));
  }
  std::string operator()(const tr::Sharing& m) const {
    return fmt::format("Sharing {{ sharing: {} }}", m.sharing);
  }
  std::string operator()(const tr::SessionStart& m) const {
    return fmt::format("SessionStart {{ session_id: {}, client_ip: {}, ice_servers: {} }}",
                       text(m.session_id), text(m.client_ip), list(m.ice_servers, debug_ice));
  }
  std::string operator()(const tr::Signal& m) const {
    return fmt::format("Signal {{ session_id: {}, payload: {} }}", text(m.session_id),
                       text(m.payload));
  }
  std::string operator()(const tr::SessionEnd& m) const {
    return fmt::format("SessionEnd {{ session_id: {}, reason: {} }}", text(m.session_id),
                       text(m.reason));
  }
  std::string operator()(const tr::Managed& m) const {
    return fmt::format("Managed {{ revision: {}, group: {}, settings: {}, background: {} }}",
                       m.revision, text(m.group), debug_settings(m.settings),
                       optional(m.background, debug_ref));
  }
  // The data is shortened by text like other strings, so this line identifies a background but
  // cannot be used to recover its content.
  std::string operator()(const tr::Background& m) const {
    return fmt::format("Background {{ sha256: {}, ext: {}, data: {} }}", text(m.sha256),
                       text(m.ext), text(m.data));
  }
  std::string operator()(const tr::Ping&) const { return "Ping"; }
  std::string operator()(const tr::Pong&) const { return "Pong"; }
  std::string operator()(const tr::Unknown&) const { return "Unknown"; }
};

}  // namespace

// The returned view refers to a string literal, so it stays valid after the message is gone.
std::string_view type_name(const ToGateway& message) { return kTypes[message.index()]; }

// Tests only for Presenting; any other value comes out as "idle".
std::string_view json_name(Presence p) { return p == Presence::Presenting ? "presenting" : "idle"; }

// Builds the envelope and the message as one flat object: the fields stand beside "v" and "type",
// not in a nested object. A SessionPaired for session s becomes
// {"v":1,"type":"session_paired","session_id":"s"}.
std::string encode(const ToGateway& message) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  w.key("v").number(std::uint64_t{VERSION});
  w.key("type").string(type_name(message));
  // The generic lambda lets overload resolution choose write_fields by the concrete message type,
  // the same alternative whose index gave the type text above.
  std::visit([&](const auto& m) { write_fields(w, m); }, message);
  w.end_object();
  // The text is taken only after the outer object is closed, since before that it would lack its
  // final brace.
  return w.take();
}

// Picks the Debug overload for the alternative currently held.
std::string debug(const ToRoom& message) { return std::visit(Debug{}, message); }

// Lets a caller print a message that may not be there without testing first; the inner call goes
// to the overload for a plain ToRoom.
std::string debug(const std::optional<ToRoom>& message) {
  return message ? "Some(" + debug(*message) + ")" : std::string("None");
}

}  // namespace protocol::gateway
