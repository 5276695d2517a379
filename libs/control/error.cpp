/*
 * Turns an error into display text by its kind: a fixed sentence, or the detail, prefixed for some
 * kinds.
 */
#include "control/error.hpp"

namespace control {

std::string Error::text() const {
  switch (kind) {
    case Kind::Certificate:
      return fmt::format("control certificate: {}", detail);
    case Kind::Key:
      return fmt::format("control key: {}", detail);
    case Kind::Port:
      return fmt::format("control port {}: {}", port, detail);
    case Kind::NoVideo:
      return "this room can't receive video";
    case Kind::MediaStopped:
      return "the media receiver stopped";
    case Kind::MediaLate:
      return "the media receiver didn't answer in time";
    case Kind::OutOfTurn:
      return fmt::format("internal error: {} came out of turn", detail);
    // These two leave the switch for the final return, so detail is their whole text and an empty
    // one gives an empty string.
    case Kind::Listener:
    case Kind::MediaRefused:
      break;
  }
  return detail;
}

}  // namespace control
