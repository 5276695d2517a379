/*
 * Builds an error's text from its kind; streaming it writes the same text.
 */
#include "server/media/error.hpp"

#include <ostream>

namespace server::media {

std::string Error::text() const {
  switch (kind) {
    case Kind::Port:
      return fmt::format("media port {}: {}", port, detail);
    case Kind::Convert:
      return "color conversion failed: " + detail;
    // Leaves for the return below, which gives the detail alone.
    case Kind::Thread:
      break;
  }
  return detail;
}

std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.text(); }

}  // namespace server::media
