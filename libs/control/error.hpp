#pragma once
// The error of the control port's set-up: what went wrong and the detail the
// TLS library or the operating system gave; its text is what the display shows.
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace control {

struct Error {
  enum class Kind {
    Certificate,  // "control certificate: {detail}"
    Key,          // "control key: {detail}"
    Port,         // "control port {port}: {detail}": the port can't be bound
    Listener,     // "{detail}": the bound listener can't be set up or served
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
