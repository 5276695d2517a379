/*
 * Words an audio Error for the log: fixed text for three kinds, a prefix before the detail for
 * Format, the bare detail otherwise.
 */
#include "server/audio/error.hpp"

namespace server::audio {

std::string Error::text() const {
  switch (kind) {
    case Kind::NoDevice:
      return "no output device";
    case Kind::NoChannels:
      return "channel count must be at least 1";
    case Kind::NoRate:
      return "sample rate must be at least 1 Hz";
    case Kind::Format:
      return "unsupported output format " + detail;
    case Kind::Subsystem:
    case Kind::Device:
      break;
  }
  return detail;
}

}  // namespace server::audio
