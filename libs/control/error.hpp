#pragma once
// Control's error: the control port's set-up failing (with the detail the TLS
// library or the operating system gave), an offer the media side didn't
// answer, or a presenter core fed out of turn. Its text is what the display
// shows, the presenter is sent or the log says.
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace control {

struct Error {
  enum class Kind {
    Certificate,   // "control certificate: {detail}"
    Key,           // "control key: {detail}"
    Port,          // "control port {port}: {detail}": the port can't be bound
    Listener,      // "{detail}": the bound listener can't be set up or served
    NoVideo,       // "this room can't receive video"
    MediaStopped,  // "the media receiver stopped": the offer's reply was dropped
    MediaLate,     // "the media receiver didn't answer in time"
    MediaRefused,  // "{detail}": the media side's reason
    OutOfTurn,  // "internal error: {detail} came out of turn": its driver fed what it didn't await
  };
  Kind kind = Kind::Listener;
  std::string detail;
  std::uint16_t port = 0;  // Port only

  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace control

template <>
struct fmt::formatter<control::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const control::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
