#include "server/playout/playout.hpp"

#include <future>

#include <gtest/gtest.h>

#include "server/media/testing/bounded.hpp"
#include "server/playout/testing/probe.hpp"

namespace server::playout {
namespace {

using namespace std::chrono_literals;
using base::Instant;
using media::Track;
using testing::Probe;

const Instant kT0 = Instant{} + 100s;

Pixels picture(std::uint8_t fill) { return Pixels(16, fill); }

TEST(PlayoutState, PushMovesThePictureAndHandsBackASpare) {
  State s;
  media::Latest latest;
  Pixels mine = picture(1);
  const auto* bytes = mine.data();
  s.push(Track::Main, mine, kT0, 2, 2);
  EXPECT_TRUE(mine.empty());  // no spare in the pool yet
  s.release_due(kT0, latest);
  latest.read([&](const media::Pictures& p) {
    EXPECT_EQ(p.main.pixels.data(), bytes) << "moved, not copied";
    EXPECT_EQ(p.main.serial, 1u);
    EXPECT_EQ(p.main.width, 2u);
  });
  // The next release gives the old picture's buffer to the pool, and the next
  // push hands it back.
  Pixels second = picture(2);
  s.push(Track::Main, second, kT0, 2, 2);
  s.release_due(kT0, latest);
  EXPECT_EQ(Probe::spare(s), 1u);
  Pixels third = picture(3);
  s.push(Track::Main, third, kT0, 2, 2);
  EXPECT_EQ(third.data(), bytes);
}

TEST(PlayoutState, AQueueHoldsAtMostEightPictures) {
  State s;
  for (int i = 0; i < 9; ++i) {
    Pixels p = picture(std::uint8_t(i));
    s.push(Track::Region, p, kT0 + 1s, 2, 2);
  }
  EXPECT_EQ(Probe::queued(s, Track::Region), 8u);
  EXPECT_EQ(s.take_dropped(), 1u);
  EXPECT_EQ(s.take_dropped(), 0u);
}

TEST(PlayoutState, ReleasesTheNewestDuePictureAndDropsTheOlderOnes) {
  State s;
  media::Latest latest;
  for (int i = 0; i < 4; ++i) {
    Pixels p = picture(std::uint8_t(i));
    s.push(Track::Main, p, kT0 + i * 10ms, 2, 2);
  }
  const Turn turn = s.release_due(kT0 + 20ms, latest);
  EXPECT_TRUE(turn.redraw);
  EXPECT_EQ(turn.earliest, kT0 + 30ms);
  EXPECT_EQ(s.take_dropped(), 2u);
  latest.read([](const media::Pictures& p) {
    EXPECT_EQ(p.main.pixels[0], 2);
    EXPECT_EQ(p.main.serial, 1u);
  });
  EXPECT_FALSE(s.release_due(kT0 + 29ms, latest).redraw);
}

TEST(PlayoutState, RegionPicturesRedrawOnlyWhileTheRegionIsShown) {
  State s;
  media::Latest latest;
  Pixels p = picture(7);
  s.push(Track::Region, p, kT0, 2, 2);
  EXPECT_FALSE(s.release_due(kT0, latest).redraw);
  latest.read([](const media::Pictures& pics) {
    EXPECT_EQ(pics.region.serial, 1u);
    EXPECT_EQ(pics.main.serial, 0u);
  });
  latest.set_rect(media::Region{1, 2, 3, 4});
  Pixels q = picture(8);
  s.push(Track::Region, q, kT0, 2, 2);
  EXPECT_TRUE(s.release_due(kT0, latest).redraw);
}

TEST(PlayoutState, ClearKeepsTheDroppedCountAndLatest) {
  State s;
  media::Latest latest;
  Pixels shown = picture(1);
  s.push(Track::Main, shown, kT0, 2, 2);
  s.release_due(kT0, latest);
  for (int i = 0; i < 3; ++i) {
    Pixels p = picture(2);
    s.push(media::track_of(i % 2), p, kT0 + 1s, 2, 2);
  }
  s.clear();
  EXPECT_EQ(Probe::queued(s, Track::Main) + Probe::queued(s, Track::Region), 0u);
  EXPECT_EQ(s.take_dropped(), 0u);
  latest.read([](const media::Pictures& p) { EXPECT_EQ(p.main.serial, 1u); });
  EXPECT_FALSE(s.release_due(kT0 + 2s, latest).earliest);
}

// A redraw keeps the pictures it took; a release meanwhile neither waits for
// it nor changes them, and the buffer returns to the pool when the draw ends.
TEST(PlayoutState, ADrawHoldsItsPictureWhileNewerOnesAreReleased) {
  State s;
  media::Latest latest;
  Pixels first = picture(1);
  s.push(Track::Main, first, kT0, 2, 2);
  s.release_due(kT0, latest);
  latest.read([&](const media::Pictures& drawn) {
    Pixels second = picture(2);
    s.push(Track::Main, second, kT0, 2, 2);
    EXPECT_TRUE(s.release_due(kT0, latest).redraw);
    latest.read([](const media::Pictures& p) { EXPECT_EQ(p.main.serial, 2u); });
    EXPECT_EQ(drawn.main.serial, 1u);
    EXPECT_EQ(drawn.main.pixels[0], 1);
    EXPECT_EQ(Probe::spare(s), 0u) << "still drawn";
  });
  EXPECT_EQ(Probe::spare(s), 1u);
}

// Five 4K pictures fit a queue and the pool; a presenter's larger pictures
// make them hold fewer, but the newest picture is always kept.
TEST(PlayoutState, QueuesAndPoolAreBoundedByBytes) {
  constexpr std::size_t k4k = std::size_t{3840} * 2160 * 4;
  const auto big = [](std::size_t bytes) {
    Pixels p;
    p.reserve(bytes);  // never touched: costs address space only
    return p;
  };
  State s;
  for (int i = 0; i < 6; ++i) {
    Pixels p = big(k4k);
    s.push(Track::Main, p, kT0 + 1s, 3840, 2160);
  }
  EXPECT_EQ(Probe::queued(s, Track::Main), 5u);
  EXPECT_EQ(s.take_dropped(), 1u);
  EXPECT_LE(Probe::queued_bytes(s, Track::Main), kPictureBytes);
  s.clear();
  EXPECT_EQ(Probe::queued_bytes(s, Track::Main), 0u);
  EXPECT_EQ(Probe::spare(s), 5u) << "six buffers given up, five kept";
  EXPECT_LE(Probe::spare_bytes(s), kPictureBytes);

  State t;
  for (int i = 0; i < 2; ++i) {
    Pixels p = big(kPictureBytes + 1);
    t.push(Track::Region, p, kT0 + 1s, 8192, 5121);
  }
  EXPECT_EQ(Probe::queued(t, Track::Region), 1u) << "the newest stays";
  EXPECT_EQ(t.take_dropped(), 1u);
  EXPECT_EQ(Probe::spare(t), 0u) << "too large to keep";
}

TEST(PlayoutWait, WaitsLongOnlyUntilSixteenMillisecondsBeforeTheDueInstant) {
  struct Case {
    std::optional<base::Duration> rest;
    WaitPlan plan;
  } cases[] = {
      {std::nullopt, WaitForPush{}},
      {40ms, WaitUntil{kT0 + 24ms}},
      {22ms, WaitUntil{kT0 + 6ms}},
      {21ms, Sleep{5ms}},
      {3ms, Sleep{3ms}},
      {-2ms, Sleep{0ms}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rest ? c.rest->count() : -1);
    const auto earliest = c.rest ? std::optional(kT0 + *c.rest) : std::nullopt;
    const WaitPlan got = plan_wait(earliest, kT0);
    ASSERT_EQ(got.index(), c.plan.index());
    if (auto* u = std::get_if<WaitUntil>(&got)) {
      EXPECT_EQ(u->deadline, std::get<WaitUntil>(c.plan).deadline);
    }
    if (auto* s = std::get_if<Sleep>(&got)) {
      EXPECT_EQ(s->length, std::get<Sleep>(c.plan).length);
    }
  }
}

TEST(PlayoutWait, APushWhileNobodyWaitsEndsTheNextWait) {
  State s;
  Pixels p = picture(1);
  s.push(Track::Main, p, kT0, 2, 2);
  // The wake was kept, so this returns long before its deadline; a lost wake
  // fails here instead of hanging.
  const Instant deadline = std::chrono::steady_clock::now() + 60s;
  s.wait(deadline);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  s.wait(Instant{});  // nothing kept now: a past deadline ends it
}

TEST(PlayoutThread, ShowsADuePictureAndAsksForARedraw) {
  auto latest = std::make_shared<media::Latest>();
  std::promise<void> redrawn;
  auto notify = std::make_shared<media::Notifier>([&] {
    redrawn.set_value();
    return true;
  });
  // Declared after what its thread uses, so it is stopped and joined first.
  auto runner = Runner::start(latest, notify);
  ASSERT_TRUE(runner);
  Pixels p = picture(9);
  runner->playout().push(Track::Main, p, base::SystemClock::instance().now(), 2, 2);
  ASSERT_EQ(redrawn.get_future().wait_for(30s), std::future_status::ready);
  latest->read([](const media::Pictures& pics) { EXPECT_EQ(pics.main.pixels[0], 9); });
}

// The loop waits without a deadline while nothing is queued, and until 16 ms
// before the next due picture otherwise: a stop ends either wait.
TEST(PlayoutThread, StopEndsTheLoopWhateverItWaitsFor) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued);
    auto latest = std::make_shared<media::Latest>();
    auto runner = Runner::start(latest, std::make_shared<media::Notifier>([] { return true; }));
    ASSERT_TRUE(runner);
    Playout playout = runner->playout();
    if (queued) {
      Pixels p = picture(1);
      playout.push(Track::Main, p, base::SystemClock::instance().now() + 1h, 2, 2);
    }
    // A push lets a loop deaf to the stop see it, so a fault fails here
    // instead of hanging.
    const bool stopped = media::testing::ends_in_time([&] { runner->stop(); },
                                                      [&] {
                                                        Pixels p = picture(2);
                                                        playout.push(Track::Region, p, {}, 2, 2);
                                                      });
    EXPECT_TRUE(stopped) << "the loop went on waiting";
  }
}

}  // namespace
}  // namespace server::playout
