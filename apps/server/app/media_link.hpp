#pragma once
// The media pipeline as the App sees it.
#include <atomic>
#include <cstdint>
#include <memory>

#include "server/app/media_side.hpp"
#include "server/media/start.hpp"

namespace server::app {

// The App's side of a started media pipeline, which it owns.
std::shared_ptr<MediaSide> media_link(std::unique_ptr<media::Pipeline> pipeline);

// Starts the real media side (port bound, threads "media" and "playout").
MediaStarter media_pipeline(std::shared_ptr<std::atomic<std::uint8_t>> volume);

}  // namespace server::app
