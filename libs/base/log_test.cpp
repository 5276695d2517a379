#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.hpp"

namespace base {
namespace {

TEST(Log, LinesCarryTheirComponentAndReachTheSinkWhole) {
  testing::LogCapture log;
  base::log("admin", "download page on http://localhost:80/");
  base::log_line("control: listening");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"admin: download page on http://localhost:80/",
                                                   "control: listening"}));
}

TEST(Log, WithoutASinkEachLineGoesToStandardErrorWithItsLineFeed) {
  ::testing::internal::CaptureStderr();
  base::log("server", "data directory /srv/room");
  base::log_line("admin: download page on http://localhost:80/");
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
  EXPECT_EQ(outer.lines(), std::vector<std::string>{"a: outer"});
}

TEST(Log, AComponentsOwnCollectorTakesItsLinesAndAnEmptyOneLeavesThemToTheSink) {
  testing::LogCapture log;
  std::vector<std::string> own;
  base::log_line([&](std::string_view l) { own.emplace_back(l); }, "audit: to the collector");
  base::log_line(LogSink{}, "audit: to the sink");
  EXPECT_EQ(own, std::vector<std::string>{"audit: to the collector"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"audit: to the sink"});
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
  for (auto& th : threads) {
    th.join();
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) {
    ASSERT_EQ(l, "media: a line that must stay whole");
  }
}

TEST(LogDeathTest, AFailedCheckSaysWhatAndAborts) {
  EXPECT_DEATH(base::check(false, "render", "frame size mismatch"), "render: frame size mismatch");
}

}  // namespace
}  // namespace base
