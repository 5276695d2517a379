/*
 * Runs the helper over a table of cases and records each index it asks for, so both the order of
 * the calls and the stopping point are checked.
 */
#include "async/first_ready.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FeedFirstReady, StartsAtTheDrawnSourceWrapsAndStopsAtTheFirstReady) {
  struct Case {
    std::string name;
    std::size_t count;
    std::size_t first;
    std::vector<bool> ready;
    std::vector<std::size_t> tried;
    bool fed;
  };
  // With count 3 and draw 7 the calls go to 7 % 3 = 1, then 8 % 3 = 2, which is ready, so source 0
  // is not asked.
  const std::vector<Case> cases = {
      {"the drawn one is ready", 4, 2, {true, true, true, true}, {2}, true},
      {"wraps past the end", 4, 3, {false, true, false, false}, {3, 0, 1}, true},
      {"a draw past the count wraps too", 3, 7, {false, false, true}, {1, 2}, true},
      {"none ready: each tried once", 3, 1, {false, false, false}, {1, 2, 0}, false},
      {"no sources", 0, 5, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> tried;
    const bool fed = async::feed_first_ready(c.count, c.first, [&](std::size_t i) {
      tried.push_back(i);
      return c.ready.at(i);
    });
    EXPECT_EQ(fed, c.fed);
    EXPECT_EQ(tried, c.tried);
  }
}

}  // namespace
