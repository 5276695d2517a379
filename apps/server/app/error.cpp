/*
 * Turns an Error into its log text by putting a prefix for the failed step before the detail.
 * Media passes its detail through unchanged, and NoMediaPipeline is built from the port alone.
 */
#include "server/app/error.hpp"

namespace server::app {

std::string Error::text() const {
  switch (kind) {
    case Kind::NoDisplay:
      return "no display to show the room screen on: " + detail;
    case Kind::Events:
      return "window events: " + detail;
    case Kind::CreateWindow:
      return "creating the window: " + detail;
    case Kind::Surface:
      return "drawing surface: " + detail;
    case Kind::Present:
      return "presenting a frame: " + detail;
    case Kind::NoMediaPipeline:
      return fmt::format("media port {}: no media pipeline in this build", port);
    case Kind::Media:
      break;
  }
  return detail;
}

}  // namespace server::app
