#pragma once
// The newest picture of each video track and the presenter's video region:
// written by the playout and media threads, drawn by the window loop.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "control/server.hpp"

namespace server::media {

using Region = control::server::Region;

struct Frame {
  std::vector<std::uint8_t> pixels;  // BGRA, rows of width * 4 bytes
  std::uint64_t serial = 0;          // 0: no picture yet
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What a redraw reads, under the store's lock.
struct Pictures {
  Frame main;    // track 0: the shared screen
  Frame region;  // track 1: the presenter's video region
  std::optional<Region> rect;
};

class Latest {
 public:
  // Calls `draw(const Pictures&)` under the lock; the window loop draws from it.
  template <class F>
  decltype(auto) read(F&& draw) const {
    std::lock_guard lock(mutex_);
    return draw(static_cast<const Pictures&>(p_));
  }

  // Playout thread: swaps `pixels` into the track's frame (the caller gets the
  // old buffer back) and counts it. True when the window should redraw.
  bool release(std::size_t track, std::vector<std::uint8_t>& pixels, std::uint32_t width,
               std::uint32_t height);

  // Media thread: stores the region; false when it equals the stored one.
  bool set_rect(std::optional<Region> rect);
  // Media thread: both pictures and the region gone.
  void empty();

 private:
  mutable std::mutex mutex_;
  Pictures p_;
};

}  // namespace server::media
