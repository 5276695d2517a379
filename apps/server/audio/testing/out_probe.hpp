#pragma once
// What tests read of the audio queue; the program never needs it.
#include <cstddef>
#include <mutex>

#include "server/audio/out.hpp"
#include "server/audio/player.hpp"

namespace server::audio::testing {

struct OutProbe {
  // The queue a player fills.
  static Out& out(const Player& player) { return *player.out_; }
  // Samples waiting to be played.
  static std::size_t queued(const Out& out) {
    std::lock_guard lock(out.mutex_);
    return out.ring_.size();
  }
  // Whether the render callback plays or waits for the target.
  static bool playing(const Out& out) { return out.playing_.load(); }
  static std::size_t target_samples(const Out& out) { return out.target_samples_.load(); }
};

}  // namespace server::audio::testing
