/*
 * Checks the log's line format, its fallback to standard error, its locking and its aborts, mostly
 * through LogCapture. Captures nest: a later one takes the lines until it ends, and they must end
 * in reverse order of their start. The death tests run the failing statement in a child process
 * and match what it prints to standard error.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.hpp"

namespace base {
namespace {

TEST(Log, LinesCarryTheirComponentAndReachTheSinkWhole) {
  testing::LogCapture log;
  base::log("admin", "download page on http://localhost:80/");
  base::log("control", "listening");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"admin: download page on http://localhost:80/",
                                                   "control: listening"}));
}

// No LogCapture is made here, since the fallback is taken only while the sink is empty.
TEST(Log, WithoutASinkEachLineGoesToStandardErrorWithItsLineFeed) {
  ::testing::internal::CaptureStderr();
  base::log("server", "data directory /srv/room");
  base::log("admin", "download page on http://localhost:80/");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "server: data directory /srv/room\nadmin: download page on http://localhost:80/\n");
}

TEST(Log, ACaptureGivesTheSinkBackWhenItEnds) {
  testing::LogCapture outer;
  {
    testing::LogCapture inner;
    base::log("a", "inner");
    EXPECT_TRUE(inner.contains("a: inner"));
  }
  base::log("a", "outer");
  // The whole list is compared, so this also shows that the inner capture's line did not reach the
  // outer one.
  EXPECT_EQ(outer.lines(), std::vector<std::string>{"a: outer"});
}

TEST(Log, LinesFromManyThreadsArriveOneByOne) {
  testing::LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        base::log("media", "a line that must stay whole");
      }
    });
  }
  // The lines are read only after all four threads are joined, so 4 times 100 lines must be there.
  for (auto& th : threads) {
    th.join();
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) {
    // An assertion rather than an expectation: it stops at the first broken line instead of
    // reporting up to 400.
    ASSERT_EQ(l, "media: a line that must stay whole");
  }
}

TEST(Log, ACaptureForgetsWhatItHeldWhenCleared) {
  testing::LogCapture log;
  base::log("media", "connected");
  log.clear();
  base::log("media", "connection lost");
  // The earlier line is gone, and the capture still takes new ones after clear().
  EXPECT_EQ(log.lines(), std::vector<std::string>{"media: connection lost"});
}

// A line from another thread is waited for; one already there is found at
// once, and a line that never comes ends the wait empty.
TEST(Log, ACaptureWaitsForALineFromAnotherThread) {
  testing::LogCapture log;
  std::thread media([] {
    base::log("media", "connected");
    base::log("media stats", "640x360 fps=30.0");
  });
  // The text sought includes the colon after the component, so "media: connected" does not match.
  // The 30 seconds are only an upper bound for a slow machine; the wait ends when the line
  // arrives.
  EXPECT_EQ(log.wait_for("media stats: ", std::chrono::seconds(30)),
            "media stats: 640x360 fps=30.0");
  media.join();
  // Finds a line older than the one already waited for, so a wait does not use up the lines before
  // it. With a zero timeout only lines already held can match.
  EXPECT_EQ(log.wait_for("connected", std::chrono::milliseconds(0)), "media: connected");
  EXPECT_EQ(log.wait_for("audio out", std::chrono::milliseconds(0)), std::nullopt);
}

TEST(LogDeathTest, ACaptureEndedBeforeALaterOneIsCaught) {
  EXPECT_DEATH(
      {
        auto outer = std::make_unique<testing::LogCapture>();
        auto inner = std::make_unique<testing::LogCapture>();
        outer.reset();
      },
      "log: a log capture ended while a later one still ran");
}

TEST(LogDeathTest, AFailedCheckSaysWhatAndAborts) {
  // The "component: what" line must reach standard error before the abort, as the death test
  // matches it there.
  EXPECT_DEATH(base::check(false, "render", "frame size mismatch"), "render: frame size mismatch");
}

}  // namespace
}  // namespace base
