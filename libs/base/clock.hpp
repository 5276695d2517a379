#pragma once
// Time for the whole system: monotonic instants for limits, wall time for logs,
// and a clock that tests can move by hand.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace base {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& instance();
};

// Starts at a fixed point and moves only when told; wall time moves with it.
class FakeClock final : public Clock {
 public:
  FakeClock();
  Instant now() const override;
  WallTime wall() const override;
  void advance(Duration d);
  void set_wall(WallTime w);

 private:
  mutable std::mutex mutex_;
  Instant now_;
  WallTime wall_;
};

// Whole seconds as a duration; values past what the clock holds saturate at
// Duration::max(), which callers read as "never".
Duration seconds(std::uint64_t secs);
Duration millis(std::uint64_t ms);

// `at + d`, or Instant::max() when that is past what the clock can hold.
Instant saturating_add(Instant at, Duration d);

// `at + d` when representable; none means the deadline is never reached.
std::optional<Instant> checked_add(Instant at, Duration d);

}  // namespace base
