#pragma once
// When a decoded picture should be shown: each frame waits so that all leave
// with the capture-to-arrival delay of the fastest recent frame plus a pacing
// delay that follows the 95th percentile of the jitter.
//
// Senders stamp capture times on only some frames (a browser about once a
// second). A frame without one, on a track stamped within the last 5 s, is
// taken to have travelled as long as the track's last stamped frame: it gets
// that frame's hold instead of none, so that stamped and unstamped frames keep
// their spacing rather than bunching up behind a held one.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "server/media/latest.hpp"

namespace server::playout {

class Schedule {
 public:
  // Longest hold of one frame, and the ceiling of the pacing delay.
  static constexpr double kMaxDelayMs = 80;

  // The due instant of a picture of `track` captured at `capture` (presenter's
  // wall clock), scheduled at `now` with `wall` read at the same moment.
  base::Instant due(media::Track track, std::optional<base::WallTime> capture, base::Instant now,
                    base::WallTime wall);

  // At every accepted offer.
  void reset();

  double delay_ms() const { return delay_ms_; }
  // Frames already more than 1 ms overdue when scheduled; reading resets.
  std::uint64_t take_late() { return std::exchange(late_, 0); }

 private:
  std::deque<std::pair<base::Instant, double>> window_;
  std::vector<double> spread_;
  // The due instant for a frame of delay `d` (ms); `measured` when `d` came
  // from its own capture time rather than an estimate.
  base::Instant hold(media::Track track, double d, base::Instant now, bool measured);
  double window_min(double d) const;

  std::optional<base::Instant> last_due_[2];
  // The track's last stamped frame: when, and its capture-to-arrival delay.
  std::optional<std::pair<base::Instant, double>> last_stamp_[2];
  double delay_ms_ = 0;
  std::uint64_t late_ = 0;
};

}  // namespace server::playout
