/*
 * Turns capture-to-arrival delays into due instants. A stamped frame adds its delay to a window
 * shared by both tracks, which sets the pacing delay before hold() picks the instant; an unstamped
 * one leaves both unchanged. A constant offset between the two wall clocks cancels, since only
 * differences of delays count.
 */
#include "server/playout/schedule.hpp"

#include <algorithm>
#include <chrono>

namespace server::playout {

using namespace std::chrono_literals;

base::Instant Schedule::due(media::Track track, std::optional<base::WallTime> capture,
                            base::Instant now, base::WallTime wall) {
  auto& stamp = last_stamp_[media::index(track)];
  if (!capture) {
    if (!stamp || now - stamp->first > 5s || window_.empty()) {
      return now;
    }
    return hold(track, stamp->second, now, false);
  }
  const double d = std::chrono::duration<double, std::milli>(wall - *capture).count();
  stamp.emplace(now, d);
  window_.emplace_back(now, d);
  // The frame just added stays, so n - 1 below can't wrap.
  while (!window_.empty() && now - window_.front().first > 3s) {
    window_.pop_front();
  }
  const double min = window_min(d);
  spread_.clear();
  for (auto& [at, v] : window_) {
    spread_.push_back(v - min);
  }
  std::sort(spread_.begin(), spread_.end());
  const auto n = spread_.size();
  // Of 100 samples this takes index 94; of two, the smaller.
  const double p = spread_[std::size_t(double(n - 1) * 0.95)];
  const double target = std::min(p + 5, kMaxDelayMs);
  // Rises at once, falls by at most 0.5 ms a frame.
  delay_ms_ = delay_ms_ > target ? std::max(delay_ms_ - 0.5, target) : target;
  return hold(track, d, now, true);
}

double Schedule::window_min(double d) const {
  for (auto& [at, v] : window_) {
    d = std::min(d, v);
  }
  return d;
}

base::Instant Schedule::hold(media::Track track, double d, base::Instant now, bool measured) {
  // With minimum 40, pacing delay 15 and d = 48, the wait is 7 ms; d = 60 gives -5, so due now.
  const double wait = window_min(d) + delay_ms_ - d;
  base::Instant at = now;
  if (wait > 0) {
    at = now + std::chrono::duration_cast<base::Duration>(
                   std::chrono::duration<double, std::milli>(std::min(wait, kMaxDelayMs)));
  } else if (wait < -1 && measured) {
    ++late_;
  }
  // State::release_due() stops at the first picture not yet due, so hold() never goes backwards
  // within a track.
  auto& last = last_due_[media::index(track)];
  if (last && *last > at) {
    at = *last;
  }
  last = at;
  return at;
}

// Afterwards a track's unstamped frames are due at once until it gets a stamped one.
void Schedule::reset() {
  window_.clear();
  spread_.clear();
  last_due_[0].reset();
  last_due_[1].reset();
  last_stamp_[0].reset();
  last_stamp_[1].reset();
  delay_ms_ = 0;
  late_ = 0;
}

}  // namespace server::playout
