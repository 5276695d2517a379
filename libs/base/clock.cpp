/*
 * Supplies the process-wide real clock, a clock moved by hand, and time arithmetic that clamps at
 * the ends of its range. FakeClock guards both its times with one mutex, so other threads may read
 * it while a test moves it. Its monotonic time moves through saturating_add, which builds on
 * checked_add.
 */
#include "base/clock.hpp"

#include <limits>

namespace base {

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

// Starts a day after the zero Instant, so a default Instant{} lies in this clock's past.
FakeClock::FakeClock()
    : now_(Instant{} + std::chrono::hours(24)),
      wall_(WallTime{} + std::chrono::seconds(1'700'000'000)) {}

Instant FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime FakeClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ = saturating_add(now_, d);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void FakeClock::set_wall(WallTime w) {
  std::lock_guard lock(mutex_);
  wall_ = w;
}

Duration seconds(std::uint64_t secs) {
  using Rep = Duration::rep;
  constexpr auto per_sec = static_cast<std::uint64_t>(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(1)).count());
  // Dividing the limit keeps the test itself from overflowing: with nanosecond ticks 9,223,372,036
  // seconds still fit and one more gives Duration::max().
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) / per_sec) {
    return Duration::max();
  }
  return Duration(static_cast<Rep>(secs * per_sec));
}

Duration millis(std::uint64_t ms) {
  using Rep = Duration::rep;
  constexpr auto per_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count());
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) / per_ms) {
    return Duration::max();
  }
  return Duration(static_cast<Rep>(ms * per_ms));
}

std::optional<Instant> checked_add(Instant at, Duration d) {
  const auto base = at.time_since_epoch().count();
  Duration::rep sum = 0;
  if (__builtin_add_overflow(base, d.count(), &sum)) {
    return std::nullopt;
  }
  return Instant(Duration(sum));
}

Instant saturating_add(Instant at, Duration d) {
  auto r = checked_add(at, d);
  if (r) {
    return *r;
  }
  // A sum overflows only when both signs agree, so the sign of d tells which end was passed.
  return d.count() < 0 ? Instant::min() : Instant::max();
}

}  // namespace base
