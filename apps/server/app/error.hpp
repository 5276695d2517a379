#pragma once
// The display's window and start-up errors: which step failed and the detail
// SDL or the media side gave; the text follows "server: " in the log.
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace server::app {

struct Error {
  enum class Kind : std::uint8_t {
    NoDisplay,        // "no display to show the room screen on: {detail}"
    Events,           // "window events: {detail}": no user event type for the loop
    CreateWindow,     // "creating the window: {detail}"
    Surface,          // "drawing surface: {detail}": no surface to draw a frame on
    Present,          // "presenting a frame: {detail}"
    Media,            // "{detail}": the media side's own text when it can't start
    NoMediaPipeline,  // "media port {port}: no media pipeline in this build"
  };
  Kind kind = Kind::CreateWindow;
  std::string detail;
  std::uint16_t port = 0;  // NoMediaPipeline only

  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace server::app

template <>
struct fmt::formatter<server::app::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const server::app::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
