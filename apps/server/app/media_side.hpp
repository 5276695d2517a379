#pragma once
// What the App needs of the media side: its control interface and a look at
// the newest pictures.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "control/server.hpp"
#include "server/app/error.hpp"
#include "server/app/painter.hpp"

namespace server::app {

struct LatestView {
  Picture main;
  Picture region;
  std::optional<control::server::Region> rect;
};

class MediaSide {
 public:
  virtual ~MediaSide() = default;
  virtual std::shared_ptr<control::server::Media> control() = 0;
  // Calls `draw` with the newest pictures, held for it: no picture changes
  // while drawn, and the store stays unlocked, so a slow draw stalls no thread.
  virtual void with_latest(const std::function<void(const LatestView&)>& draw) = 0;
  // Ends the media threads and joins them; what control sends later is dropped.
  virtual void stop() = 0;
};

// Binds the media port and starts the media threads; a Media error carrying
// the media side's text when it can't. `notify` asks the loop for a redraw
// from any thread.
using MediaStarter = std::function<std::expected<std::shared_ptr<MediaSide>, Error>(
    std::uint16_t port, std::function<void()> notify)>;

}  // namespace server::app
