#pragma once
// The media pipeline as the App sees it.
#include <atomic>
#include <cstdint>
#include <memory>

#include "server/app/media_side.hpp"
#include "server/media/handle.hpp"

namespace server::app {

// The App's side of a started media pipeline.
std::shared_ptr<MediaSide> media_link(std::shared_ptr<media::MediaHandle> handle);

// Starts the real media side (port bound, threads "media" and "playout").
MediaStarter media_pipeline(std::shared_ptr<std::atomic<std::uint8_t>> volume);

}  // namespace server::app
