/*
 * Drives the throttle with made-up instants, so lock-outs of 300 seconds are tested without
 * waiting. fail() and refused() wrap begin(): the first spends a guess, the second only asks. Peek
 * reads the lock-out and table size without starting an attempt, which could itself change the
 * table. Attempts kept in variables stay in flight until they are judged or destroyed, and they
 * must not outlive their Throttle.
 */
#include <gtest/gtest.h>

#include "admin/auth/throttle.hpp"
#include "admin/testing/peek.hpp"

namespace admin::auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kIp = "192.0.2.7";

// One wrong password at `at`; returns the failure.
Attempt::Failure fail(Throttle& t, base::Instant at, const std::string& ip = kIp) {
  auto a = t.begin(ip, at);
  // Without this check a refusal would make std::get throw. The zero Failure returned instead lets
  // the caller's own checks run on.
  if (!std::holds_alternative<Attempt>(a)) {
    ADD_FAILURE() << "refused at begin";
    return {};
  }
  return std::get<Attempt>(a).failed(at);
}

// Returns the seconds of a lock-out, or nothing when an attempt was granted. not_checked() hands
// that attempt back, so asking uses up no guess. A Busy answer is not expected here: std::get
// would throw.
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
  const auto fifth = t0 + seconds(10);
  EXPECT_EQ(fail(t, fifth).locked_for, 301u);
  struct Case {
    base::Duration after;
    std::optional<std::uint64_t> secs;
  };
  // The time left is cut to whole seconds, then one is added: 300 s gives 301, 299.5 s gives 299 +
  // 1 = 300, and 0.5 s gives 0 + 1 = 1. At exactly 300 s the lock-out is over.
  const std::vector<Case> cases = {
      {milliseconds(0), 301},     {milliseconds(500), 300},     {seconds(1), 300},
      {milliseconds(299'500), 1}, {seconds(300), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(c.after).count());
    // Peek goes first because refused() can change the table: at 300 s its begin() zeroes the
    // count and not_checked() then removes the entry.
    EXPECT_EQ(testing::Peek::locked_for(t, kIp, fifth + c.after), c.secs);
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
  // Time is looked at only once the count has reached five, so four failures still stand after a
  // week and the next one locks.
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
  // Success zeroes the count, and an entry with no failures and nothing in flight is erased.
  EXPECT_EQ(testing::Peek::size(t), 0u);
  EXPECT_EQ(fail(t, base::Instant{}).failures, 1u);
}

TEST(Throttle, AttemptsInFlightUseUpTheBudgetWithoutLockingOut) {
  Throttle t;
  const base::Instant t0{};
  fail(t, t0);
  // Growing the vector moves the attempts. A moved-from Attempt holds a null throttle, so
  // destroying it records no failure.
  std::vector<Attempt> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::get<Attempt>(t.begin(kIp, t0)));
  }
  // 1 failure + 4 in flight: a sixth guess is turned away, but not locked out.
  EXPECT_TRUE(std::holds_alternative<Throttle::Busy>(t.begin(kIp, t0)));
  EXPECT_EQ(testing::Peek::locked_for(t, kIp, t0), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<Attempt>(t.begin("198.51.100.1", t0)));
  // Judges three of the four: 1 + 3 = 4 failures, one short of a lock-out.
  for (std::size_t i = 0; i + 1 < running.size(); ++i) {
    EXPECT_EQ(running[i].failed(t0 + seconds(1)).locked_for, std::nullopt);
  }
  // The lock-out starts only when the fifth wrong password is judged.
  EXPECT_EQ(running.back().failed(t0 + seconds(2)).locked_for, 301u);
  EXPECT_EQ(testing::Peek::locked_for(t, kIp, t0 + seconds(2)), 301u);
}

TEST(Throttle, ADoubleSubmitAfterFourFailuresIsNotLockedOut) {
  Throttle t;
  const base::Instant t0{};
  for (int i = 0; i < 4; ++i) {
    fail(t, t0);
  }
  // 4 failures + 1 in flight = 5, so the second submit finds no guess left and gets Busy, not
  // Locked.
  auto first = t.begin(kIp, t0 + seconds(1));
  ASSERT_TRUE(std::holds_alternative<Attempt>(first));
  EXPECT_TRUE(std::holds_alternative<Throttle::Busy>(t.begin(kIp, t0 + seconds(1))));
  std::get<Attempt>(first).succeeded();  // the other submit held the right password
  EXPECT_EQ(testing::Peek::locked_for(t, kIp, t0 + seconds(1)), std::nullopt);
  EXPECT_EQ(testing::Peek::size(t), 0u);
  EXPECT_EQ(fail(t, t0 + seconds(2)).failures, 1u);
}

TEST(Throttle, CountsIpv6ByItsSlash64AndMappedIpv4AsIpv4) {
  Throttle t;
  const base::Instant t0{};
  // Five spellings that differ only in the lower 64 bits. They share one key, so one failure each
  // adds up to five.
  const std::vector<std::string> same_net = {"2001:db8:1:2::1", "2001:db8:1:2::2",
                                             "2001:db8:1:2:aaaa::9", "2001:db8:1:2::3",
                                             "2001:db8:1:2:ffff:ffff:ffff:ffff"};
  for (const auto& ip : same_net) {
    fail(t, t0, ip);
  }
  EXPECT_EQ(testing::Peek::locked_for(t, "2001:db8:1:2::77", t0), 301u);
  EXPECT_TRUE(std::holds_alternative<Throttle::Locked>(t.begin("2001:db8:1:2::abc", t0)));
  EXPECT_TRUE(std::holds_alternative<Attempt>(t.begin("2001:db8:1:3::1", t0)));
  // The mapped form is counted under the plain IPv4 key, which is why the lock-out is found by the
  // plain text below.
  for (int i = 0; i < 5; ++i) {
    fail(t, t0, "::ffff:192.0.2.9");
  }
  EXPECT_EQ(testing::Peek::locked_for(t, "192.0.2.9", t0), 301u);
}

// The inner block ends with the attempt undecided, so its destructor records failure 1 and the
// next wrong password is failure 2.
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
  // The locked entry has the older failure, but an unlocked idle entry is evicted before a locked
  // one whatever their ages.
  fail(t, t0 + seconds(2), "10.0.0.3");  // evicts .2, the idle unlocked entry
  EXPECT_EQ(testing::Peek::size(t), 2u);
  EXPECT_TRUE(testing::Peek::locked_for(t, "10.0.0.1", t0 + seconds(2)).has_value());
  EXPECT_EQ(fail(t, t0 + seconds(3), "10.0.0.2").failures, 1u);  // evicted .3, counted anew
  auto a = t.begin("10.0.0.4", t0 + seconds(4));                 // evicts .2; .1 is still locked
  ASSERT_EQ(a.index(), 1u);
  // The attempt in `a` is still in flight and cannot be evicted, so the lock-out has to go to make
  // room.
  auto b = t.begin("10.0.0.5", t0 + seconds(4));  // only the locked .1 is idle
  ASSERT_EQ(b.index(), 1u);
  EXPECT_EQ(testing::Peek::locked_for(t, "10.0.0.1", t0 + seconds(4)), std::nullopt);
  // Every entry has a check in flight: turned away for now.
  EXPECT_TRUE(std::holds_alternative<Throttle::Busy>(t.begin("10.0.0.6", t0 + seconds(4))));
}

}  // namespace
}  // namespace admin::auth
