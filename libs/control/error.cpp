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
    case Kind::Listener:
      break;
  }
  return detail;
}

}  // namespace control
