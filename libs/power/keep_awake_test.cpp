/*
 * Checks, against an inhibitor that logs its calls, that overlapping holds share one inhibit and
 * that allow follows when the last hold goes.
 */
#include "power/keep_awake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace power {
namespace {

struct Recorder final : Inhibitor {
  std::vector<std::string> calls;
  bool refuse = false;
  std::expected<void, Error> inhibit(std::string_view reason) override {
    if (refuse) {
      // Returns before the log is touched, so a refused call leaves no trace in calls.
      return std::unexpected(Error{Error::Kind::refused, "no"});
    }
    calls.push_back("inhibit " + std::string(reason));
    return {};
  }
  void allow() override { calls.push_back("allow"); }
};

TEST(KeepAwake, StartingANewHoldBeforeReleasingTheOldKeepsTheDisplayAwake) {
  Recorder r;
  Registry registry(r);
  std::optional<KeepAwake> held = *KeepAwake::start("first", registry);
  auto next = KeepAwake::start("second", registry);
  ASSERT_TRUE(next);
  held = std::move(*next);  // the session's order: start the new one, then drop the old
  // The holds go from one to two and back to one, so neither the second start nor the drop of the
  // first reaches the inhibitor.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"inhibit first"}));
  held.reset();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"inhibit first", "allow"}));
  EXPECT_EQ(registry.holders(), 0u);
}

TEST(KeepAwake, ARefusedHoldCountsNothing) {
  Recorder r;
  r.refuse = true;
  Registry registry(r);
  EXPECT_FALSE(KeepAwake::start("x", registry));
  EXPECT_EQ(registry.holders(), 0u);
  EXPECT_TRUE(r.calls.empty());
}

}  // namespace
}  // namespace power
