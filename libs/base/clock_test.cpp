/*
 * Pins the clamping of the time helpers at their limits and the lockstep of FakeClock's two times.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;

TEST(Durations, HugeSecondsSaturateInsteadOfWrapping) {
  EXPECT_EQ(base::seconds(10), 10s);
  EXPECT_EQ(base::seconds(std::numeric_limits<std::uint64_t>::max()), base::Duration::max());
  // This value would fit as a plain integer; only the multiplication by ticks per second takes it
  // out of range.
  EXPECT_EQ(base::seconds(10'000'000'000ull), base::Duration::max());  // 10^10 s overflows ns
  EXPECT_EQ(base::millis(1500), 1500ms);
}

TEST(Durations, AddingPastTheClockIsNever) {
  const base::Instant now = std::chrono::steady_clock::now();
  EXPECT_EQ(base::checked_add(now, 5s), now + 5s);
  // The steady clock already stands past its zero here, so adding the largest duration has to
  // overflow.
  EXPECT_FALSE(base::checked_add(now, base::Duration::max()).has_value());
  EXPECT_EQ(base::saturating_add(now, base::Duration::max()), base::Instant::max());
}

TEST(FakeClockTest, MovesOnlyWhenTold) {
  base::FakeClock clock;
  const auto t0 = clock.now();
  const auto w0 = clock.wall();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - t0, 1500ms);
  EXPECT_EQ(clock.wall() - w0, 1500ms);
}

}  // namespace
