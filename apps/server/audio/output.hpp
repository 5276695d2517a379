#pragma once
// The room's audio output: the default device through SDL, rendering from an Out.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "server/audio/error.hpp"
#include "server/audio/out.hpp"

namespace server::audio {

// A running output stream; releasing it stops the device.
class Output {
 public:
  virtual ~Output() = default;
  // The device stopped under us (unplugged, server gone): open again.
  virtual bool lost() const = 0;
};

struct Opened {
  std::unique_ptr<Output> stream;
  std::string label;  // "{name} ({channels} ch, {rate} Hz)"
};

using Opener = std::function<std::expected<Opened, Error>(std::shared_ptr<Out>)>;

// Opens the current default output device with its own configuration (float
// or 16-bit samples) and starts rendering from `out`. The error's text is
// for "media: no audio output: {}".
std::expected<Opened, Error> open(std::shared_ptr<Out> out);

}  // namespace server::audio
