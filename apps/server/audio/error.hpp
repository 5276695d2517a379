#pragma once
// The audio output's one error type: which step of opening the device failed
// and SDL's detail; its text follows "media: no audio output: " in the log.
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace server::audio {

struct Error {
  enum class Kind : std::uint8_t {
    Subsystem,   // "{detail}": SDL's audio can't start (no driver)
    NoDevice,    // "no output device"
    NoChannels,  // "channel count must be at least 1"
    NoRate,      // "sample rate must be at least 1 Hz"
    Device,      // "{detail}": SDL can't open the default device
    Format,      // "unsupported output format {detail}": a sample format we can't render
  };
  Kind kind = Kind::Device;
  std::string detail;

  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace server::audio

template <>
struct fmt::formatter<server::audio::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const server::audio::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
