/*
 * Checks the report text against a fake clock and a reader that returns whatever the test last
 * stored in a local variable.
 */
#include "server/stats/stats.hpp"

#include <gtest/gtest.h>

namespace server::stats {
namespace {

TEST(Stats, LineCoversThePeriodSinceTheLastOne) {
  std::optional<Usage> usage = Usage{1000, 50 * 1048576};
  base::FakeClock clock;
  Stats stats(clock.now(), [&] { return usage; });
  stats.report(clock.now());  // primes the CPU counter
  clock.advance(std::chrono::seconds(10));
  // 50 ms of CPU in 10,000 ms is 0.50%; the draw average is 6.5 / 2 = 3.25.
  usage = Usage{1050, 52 * 1048576 + 1048576 / 2};
  stats.frame(2.0);
  stats.frame(4.5);
  EXPECT_EQ(stats.report(clock.now()),
            "cpu=0.50% of one core rss=52.5 MB redraws=2 draw avg=3.25 ms");
  clock.advance(std::chrono::seconds(10));
  usage.reset();  // unreadable: memory 0, CPU as before
  EXPECT_EQ(stats.report(clock.now()),
            "cpu=0.00% of one core rss=0.0 MB redraws=0 draw avg=0.00 ms");
}

}  // namespace
}  // namespace server::stats
