#pragma once
// What tests read of the playout's queues and pool; the program never needs it.
#include <cstddef>
#include <mutex>

#include "server/playout/playout.hpp"

namespace server::playout::testing {

struct Probe {
  static std::size_t queued(const State& s, media::Track track) {
    std::lock_guard lock(s.mutex_);
    return s.queues_[media::index(track)].size();
  }
  static std::size_t queued_bytes(const State& s, media::Track track) {
    std::lock_guard lock(s.mutex_);
    return s.queue_bytes_[media::index(track)];
  }
  // Spare buffers in the pool, and their memory.
  static std::size_t spare(const State& s) {
    std::lock_guard lock(s.pool_->mutex_);
    return s.pool_->spare_.size();
  }
  static std::size_t spare_bytes(const State& s) {
    std::lock_guard lock(s.pool_->mutex_);
    return s.pool_->bytes_;
  }
};

}  // namespace server::playout::testing
