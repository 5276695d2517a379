#pragma once
// The media side's one error type: which step failed and the detail the
// operating system or the library gave; its text is what the log shows.
#include <cstdint>
#include <iosfwd>
#include <string>

#include <fmt/format.h>

namespace server::media {

struct Error {
  enum class Kind : std::uint8_t {
    Port,     // "media port {port}: {detail}": the port can't be bound
    Thread,   // "{detail}": the thread "media" or "playout" can't start
    Convert,  // "color conversion failed: {detail}": a picture can't become BGRA
  };
  Kind kind = Kind::Thread;
  std::string detail;
  std::uint16_t port = 0;  // Port only

  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// For test assertions' messages.
std::ostream& operator<<(std::ostream& out, const Error& e);

}  // namespace server::media

template <>
struct fmt::formatter<server::media::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const server::media::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
