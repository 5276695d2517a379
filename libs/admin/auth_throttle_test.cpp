/*
 * Tests the Throttle declared in admin/auth_throttle.hpp, which offers locked_for() and size()
 * itself, so no Peek is needed. Here checks in flight that use up the five guesses are expected to
 * answer Locked with a time, and so is a table whose entries are all in flight. Instants are
 * passed in by hand, so nothing waits.
 */
#include <gtest/gtest.h>

#include "admin/auth_throttle.hpp"

namespace admin::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kIp = "192.0.2.7";

// One wrong password at `at`; returns the failure.
Attempt::Failure fail(Throttle& t, base::Instant at, const std::string& ip = kIp) {
  auto a = t.begin(ip, at);
  // Reports a refusal as a test failure here, where std::get would otherwise throw.
  if (!std::holds_alternative<Attempt>(a)) {
    ADD_FAILURE() << "refused at begin";
    return {};
  }
  return std::get<Attempt>(a).failed(at);
}

// Asks whether the address is locked out and hands a granted attempt back through not_checked(),
// so that the question does not count as a guess.
std::optional<std::uint64_t> refused(Throttle& t, base::Instant at) {
  auto a = t.begin(kIp, at);
  if (auto* l = std::get_if<Throttle::Locked>(&a)) {
    return l->secs;
  }
  std::get<Attempt>(a).not_checked();
  return std::nullopt;
}

TEST(Throttle, LocksOutAfterFiveFailuresForThreeHundredSeconds) {
  Throttle t;
  const base::Instant t0{};
  for (int i = 1; i <= 4; ++i) {
    auto f = fail(t, t0 + seconds(i));
    EXPECT_EQ(f.failures, static_cast<std::uint32_t>(i));
    EXPECT_EQ(f.locked_for, std::nullopt);
  }
  // The lock-out runs from the fifth failure, not the first: it ends at t0 + 310 s.
  const auto fifth = t0 + seconds(10);
  EXPECT_EQ(fail(t, fifth).locked_for, 301u);
  struct Case {
    base::Duration after;
    std::optional<std::uint64_t> secs;
  };
  // Expected values are the whole seconds left plus one: after 500 ms, 299.5 s are left, which
  // gives 299 + 1 = 300. The last row shows that the end is exclusive.
  const std::vector<Case> cases = {
      {milliseconds(0), 301},     {milliseconds(500), 300},     {seconds(1), 300},
      {milliseconds(299'500), 1}, {seconds(300), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(c.after).count());
    EXPECT_EQ(t.locked_for(kIp, fifth + c.after), c.secs);
    EXPECT_EQ(refused(t, fifth + c.after), c.secs);
  }
  // After the lock-out a wrong password counts as the first of a new series.
  EXPECT_EQ(fail(t, fifth + seconds(300)).failures, 1u);
}

TEST(Throttle, FewerThanFiveFailuresNeverExpire) {
  Throttle t;
  const base::Instant t0{};
  for (int i = 0; i < 4; ++i) {
    fail(t, t0);
  }
  // Four failures must survive a week, so the next one is the fifth and locks.
  auto week = t0 + seconds(7 * 24 * 3600);
  auto f = fail(t, week);
  EXPECT_EQ(f.failures, 5u);
  EXPECT_EQ(f.locked_for, 301u);
}

TEST(Throttle, ACorrectPasswordClearsTheCount) {
  Throttle t;
  for (int i = 0; i < 3; ++i) {
    fail(t, base::Instant{});
  }
  std::get<Attempt>(t.begin(kIp, base::Instant{})).succeeded();
  // A success must leave no entry behind, not just a zero count.
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(fail(t, base::Instant{}).failures, 1u);
}

TEST(Throttle, AttemptsInFlightCountTowardTheLimit) {
  Throttle t;
  const base::Instant t0{};
  fail(t, t0);
  std::vector<Attempt> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::get<Attempt>(t.begin(kIp, t0)));
  }
  // Nothing has been judged wrong since the first failure, yet the answer is already the full 300
  // + 1 seconds.
  EXPECT_EQ(refused(t, t0), 301u);                     // 1 failure + 4 in flight
  EXPECT_EQ(t.begin("198.51.100.1", t0).index(), 1u);  // other addresses are not affected
  for (auto& a : running) {
    a.failed(t0 + seconds(1));
  }
  // 301 at t0 + 1 s shows that the lock-out restarts from the judged failures; counted from t0 it
  // would be 300.
  EXPECT_EQ(t.locked_for(kIp, t0 + seconds(1)), 301u);
}

// Leaving the block destroys the undecided attempt, which must cost a guess just as a wrong
// password does.
TEST(Throttle, AnAbandonedAttemptCountsAsAFailure) {
  Throttle t;
  { auto a = t.begin(kIp, base::Instant{}); }
  EXPECT_EQ(fail(t, base::Instant{}).failures, 2u);
}

TEST(Throttle, StaysBoundedAndKeepsLockOutsLongest) {
  Throttle t(2);
  const base::Instant t0{};
  for (int i = 0; i < 5; ++i) {
    fail(t, t0, "10.0.0.1");  // locked out
  }
  fail(t, t0 + seconds(1), "10.0.0.2");
  fail(t, t0 + seconds(2), "10.0.0.3");  // evicts .2, the idle unlocked entry
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.locked_for("10.0.0.1", t0 + seconds(2)).has_value());
  EXPECT_EQ(fail(t, t0 + seconds(3), "10.0.0.2").failures, 1u);  // evicted .3, counted anew
  // `a` and `b` stay alive to the end of the test, so both slots hold a check in flight when the
  // last address asks.
  auto a = t.begin("10.0.0.4", t0 + seconds(4));                 // evicts .2; .1 is still locked
  ASSERT_EQ(a.index(), 1u);
  auto b = t.begin("10.0.0.5", t0 + seconds(4));  // only the locked .1 is idle
  ASSERT_EQ(b.index(), 1u);
  EXPECT_EQ(t.locked_for("10.0.0.1", t0 + seconds(4)), std::nullopt);
  EXPECT_EQ(t.begin("10.0.0.6", t0 + seconds(4)).index(), 0u);  // all in flight: refused
}

}  // namespace
}  // namespace admin::auth
