// The diagnostic form of received gateway messages.
#include <fmt/format.h>

#include <array>

#include "base/text.hpp"
#include "protocol/gateway.hpp"

namespace protocol::gateway {
namespace {

namespace tr = to_room;

// String fields, including each list element, pass through here, so this one number bounds what a
// long payload or background data can add to the line.
std::string text(const std::string& s) { return base::quote_capped(s, 200); }

// Wraps an optional field: inner runs only when there is a value and must return a std::string for
// the concatenation to work. A retry_after of 300 gives Some(300), an empty one gives None.
template <class T, class F>
std::string optional(const std::optional<T>& v, F&& inner) {
  return v ? "Some(" + inner(*v) + ")" : std::string("None");
}

std::string opt_text(const std::optional<std::string>& v) { return optional(v, text); }

template <class T>
std::string opt_number(const std::optional<T>& v) {
  return optional(v, [](T n) { return fmt::format("{}", n); });
}

// Keeps three outcomes apart: None for an absent setting, Some(false) for one explicitly switched
// off, and Some(true).
std::string opt_bool(const std::optional<bool>& v) {
  return optional(v, [](bool b) { return std::string(b ? "true" : "false"); });
}

// Puts the separator before every element but the first, so nothing trails, and an empty vector
// gives []. Each element is formatted by the callable passed in, text for strings or debug_ice for
// whole servers.
template <class T, class F>
std::string list(const std::vector<T>& items, F&& element) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "" : ", ";
    out += element(items[i]);
  }
  return out + "]";
}

// Looked up by the numeric value of EnrollState, so the order must follow the enum's declaration:
// RateLimited is 4 and takes the fifth name. The lookup has no bounds check, so a new enumerator
// needs its name here too.
constexpr std::array<std::string_view, 5> kEnrollDebug = {"Approved", "Pending", "Rejected",
                                                          "BadCode", "RateLimited"};
// The same rule for AuthState: position equals enumerator value, from Ok at 0 to Removed at 4.
constexpr std::array<std::string_view, 5> kAuthDebug = {"Ok", "Pending", "Rejected",
                                                        "ReenrollRequired", "Removed"};

std::string debug_ice(const IceServer& s) {
  return fmt::format("IceServer {{ urls: {}, username: {}, credential: {} }}", list(s.urls, text),
                     opt_text(s.username), opt_text(s.credential));
}

// The format string and the argument list run in parallel, so a new setting has to be added at the
// same place in both. Doubled braces are how fmt writes a literal brace.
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

// Visitor for ToRoom. std::visit needs a call for each alternative, so adding a message to the
// variant without an overload here stops the build.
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
  // sharing is a plain bool, which fmt prints as true or false without the Some(...) that the
  // optional fields carry.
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
  // Nests two other forms: the settings are always printed in full, mostly None when few are set,
  // while the background appears through debug_ref only if present.
  std::string operator()(const tr::Managed& m) const {
    return fmt::format("Managed {{ revision: {}, group: {}, settings: {}, background: {} }}",
                       m.revision, text(m.group), debug_settings(m.settings),
                       optional(m.background, debug_ref));
  }
  std::string operator()(const tr::Background& m) const {
    return fmt::format("Background {{ sha256: {}, ext: {}, data: {} }}", text(m.sha256),
                       text(m.ext), text(m.data));
  }
  // Messages without fields print their bare name, with no braces after it.
  std::string operator()(const tr::Ping&) const { return "Ping"; }
  std::string operator()(const tr::Pong&) const { return "Pong"; }
  std::string operator()(const tr::Unknown&) const { return "Unknown"; }
};

}  // namespace

std::string debug(const ToRoom& message) { return std::visit(Debug{}, message); }

// The dereferenced value is a ToRoom, an exact match for the overload above, so this call does not
// recurse into itself.
std::string debug(const std::optional<ToRoom>& message) {
  return message ? "Some(" + debug(*message) + ")" : std::string("None");
}

}  // namespace protocol::gateway
