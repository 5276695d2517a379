#include "server/playout/schedule.hpp"

#include <gtest/gtest.h>

namespace server::playout {
namespace {

using namespace std::chrono_literals;
using base::Instant;
using base::WallTime;
using media::Track;

double ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Frames that arrive `transit` after their capture, scheduled at `now`.
struct Clocks {
  Instant now = Instant{} + 1000s;
  WallTime wall = WallTime{} + 1'700'000'000s;
  Schedule s;

  double hold(Track track, std::optional<base::Duration> transit) {
    std::optional<WallTime> capture;
    if (transit) {
      capture = wall - *transit;
    }
    return ms(s.due(track, capture, now, wall) - now);
  }
  void advance(base::Duration d) {
    now += d;
    wall += d;
  }
};

TEST(Schedule, EqualDelaysAreHeldFiveMilliseconds) {
  Clocks c;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(c.hold(Track::Main, 30ms), 5, 1e-6);
    EXPECT_DOUBLE_EQ(c.s.delay_ms(), 5);
    c.advance(16ms);
  }
}

// The 95th percentile of a few frames is the second slowest: it takes two
// slow frames to raise the target.
TEST(Schedule, DelayRisesAtOnceAndFallsHalfAMillisecondAFrame) {
  Clocks c;
  c.hold(Track::Main, 10ms);
  c.advance(10ms);
  c.hold(Track::Main, 45ms);
  EXPECT_DOUBLE_EQ(c.s.delay_ms(), 5);
  c.advance(10ms);
  // Spread {0, 35, 35}: target 40, already the delay of this frame.
  EXPECT_NEAR(c.hold(Track::Main, 45ms), 5, 1e-6);
  EXPECT_DOUBLE_EQ(c.s.delay_ms(), 40);
  // Once the slow frames have left the 3 s window the target is 5 again.
  c.advance(3001ms);
  int frames = 0;
  while (c.s.delay_ms() > 5) {
    c.hold(Track::Main, 10ms);
    c.advance(10ms);
    ++frames;
  }
  EXPECT_EQ(frames, 70);
}

TEST(Schedule, HoldsNoFrameLongerThanEightyMilliseconds) {
  Clocks c;
  c.hold(Track::Main, 10ms);
  c.hold(Track::Main, 500ms);
  c.hold(Track::Main, 500ms);
  EXPECT_DOUBLE_EQ(c.s.delay_ms(), 80);
  c.advance(5ms);
  EXPECT_NEAR(c.hold(Track::Main, 10ms), 80, 1e-6);  // the fastest waits the whole cap
}

TEST(Schedule, CountsFramesOverdueByMoreThanOneMillisecond) {
  struct Case {
    base::Duration transit;
    bool late;
  } cases[] = {{37ms, true}, {35500us, false}, {35ms, false}, {34ms, false}};
  for (auto& k : cases) {
    SCOPED_TRACE(ms(k.transit));
    Clocks c;
    for (auto t : {0ms, 30ms, 30ms}) {
      c.hold(Track::Region, t);  // spread {0, 30, 30}: delay 35; both tracks feed the window
      c.advance(1ms);
    }
    (void)c.s.take_late();
    EXPECT_NEAR(c.hold(Track::Main, k.transit), std::max(0.0, 35 - ms(k.transit)), 1e-6);
    EXPECT_EQ(c.s.take_late(), k.late ? 1u : 0u);
    EXPECT_EQ(c.s.take_late(), 0u);
  }
}

TEST(Schedule, WindowKeepsAnEntryExactlyThreeSecondsOld) {
  for (auto age : {base::Duration(3s), base::Duration(3s + 1ns)}) {
    SCOPED_TRACE(age.count());
    Clocks c;
    c.hold(Track::Main, 0ms);
    c.advance(age);
    // While the 0 ms entry stays it is the fastest, and a 20 ms frame is late.
    const bool kept = age == 3s;
    EXPECT_NEAR(c.hold(Track::Main, 20ms), kept ? 0 : 5, 1e-6);
    EXPECT_EQ(c.s.take_late(), kept ? 1u : 0u);
  }
}

TEST(Schedule, ResetForgetsEverything) {
  Clocks c;
  c.hold(Track::Main, 0ms);
  c.hold(Track::Main, 60ms);
  c.hold(Track::Main, 60ms);
  c.s.reset();
  EXPECT_DOUBLE_EQ(c.s.delay_ms(), 0);
  EXPECT_EQ(c.s.take_late(), 0u);
  EXPECT_NEAR(c.hold(Track::Main, 60ms), 5, 1e-6);  // first frame after a reset
}

TEST(Schedule, UnstampedFramesOfANeverStampedTrackAreDueAtOnce) {
  Clocks c;
  EXPECT_EQ(c.hold(Track::Main, std::nullopt), 0);
  c.hold(Track::Region, 10ms);  // the other track's stamps don't count for track 0
  EXPECT_EQ(c.hold(Track::Main, std::nullopt), 0);
}

TEST(Schedule, DueInstantsOfATrackNeverGoBackwards) {
  Clocks c;
  c.hold(Track::Main, 10ms);
  c.advance(1ms);
  const Instant held = c.s.due(Track::Main, c.wall - 10ms, c.now, c.wall);  // due 5 ms later
  c.advance(1ms);
  // 20 ms slower than the others: due at once, but not before the frame ahead.
  EXPECT_EQ(c.s.due(Track::Main, c.wall - 30ms, c.now, c.wall), held);
  EXPECT_EQ(c.s.take_late(), 1u);
}

// Browsers stamp a capture time on about one frame a second. A frame without
// one is taken to have travelled like the track's last stamped frame: it gets
// the same hold, so the frames after a held one keep their spacing instead of
// coming due before it and leaving together with it.
TEST(Schedule, UnstampedFramesKeepTheHoldOfTheLastStampedOne) {
  Clocks c;
  for (auto transit : {50ms, 50ms}) {
    c.hold(Track::Main, transit);
    c.advance(100ms);
  }
  EXPECT_NEAR(c.hold(Track::Main, 10ms), 45, 1e-6);  // spread {0, 40, 40}: delay 45
  Instant prev = c.now + 45ms;
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    c.advance(16667us);
    const Instant due = c.s.due(Track::Main, std::nullopt, c.now, c.wall);
    EXPECT_NEAR(ms(due - prev), 16.667, 1e-3);
    prev = due;
  }
  EXPECT_DOUBLE_EQ(c.s.delay_ms(), 45);  // estimates don't feed the window
  EXPECT_EQ(c.s.take_late(), 0u);

  // Five seconds without a stamp: the estimate is stale, frames go at once.
  c.advance(5001ms);
  EXPECT_EQ(c.hold(Track::Main, std::nullopt), 0);
}

}  // namespace
}  // namespace server::playout
