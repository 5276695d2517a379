#include "pairing/limit.hpp"

#include <gtest/gtest.h>

namespace pairing::limit {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
namespace ip = boost::asio::ip;

const base::Instant kStart = base::Instant{} + std::chrono::hours(1);
const ip::address kClient = ip::make_address("192.0.2.7");
const ip::address kMapped = ip::make_address("::ffff:192.0.2.7");
const ip::address kOther = ip::make_address("2001:db8::1");

Limiter standard() { return Limiter(seconds(60), seconds(60), 5, 20); }

TEST(Limiter, FifthFailureWithinTheWindowLocks) {
  auto limiter = standard();
  for (int i = 0; i < 4; ++i) {
    const auto outcome = limiter.failed(kClient, 1, kStart + seconds(10 * i));
    EXPECT_FALSE(outcome.locked.has_value()) << i;
    EXPECT_FALSE(limiter.locked_for(kClient, kStart + seconds(10 * i)).has_value());
  }
  const base::Instant fifth = kStart + seconds(40);
  const auto outcome = limiter.failed(kClient, 1, fifth);
  EXPECT_EQ(outcome.locked, seconds(60));
  EXPECT_EQ(limiter.locked_for(kClient, fifth + milliseconds(1)), seconds(60) - milliseconds(1));
  EXPECT_EQ(limiter.locked_for(kClient, fifth + seconds(60) - nanoseconds(1)), nanoseconds(1));
  EXPECT_FALSE(limiter.locked_for(kClient, fifth + seconds(60)).has_value());
  EXPECT_FALSE(limiter.locked_for(kOther, fifth).has_value());
}

TEST(Limiter, FailuresOlderThanTheWindowDoNotCount) {
  auto limiter = standard();
  // The first is exactly 60 s old when the fifth arrives: pruned.
  for (int i : {0, 15, 30, 45}) {
    limiter.failed(kClient, 1, kStart + seconds(i));
  }
  EXPECT_FALSE(limiter.failed(kClient, 1, kStart + seconds(60)).locked.has_value());
  // Now four are inside the window again (15, 30, 45, 60).
  EXPECT_EQ(limiter.failed(kClient, 1, kStart + seconds(61)).locked, seconds(60));
}

TEST(Limiter, MappedAndPlainAddressShareARecord) {
  auto limiter = standard();
  for (int i = 0; i < 4; ++i) {
    limiter.failed(i % 2 == 0 ? kMapped : kClient, 1, kStart + seconds(i));
  }
  EXPECT_EQ(limiter.failed(kMapped, 1, kStart + seconds(4)).locked, seconds(60));
  EXPECT_TRUE(limiter.locked_for(kClient, kStart + seconds(5)).has_value());
  EXPECT_TRUE(limiter.locked_for(kMapped, kStart + seconds(5)).has_value());
  EXPECT_EQ(canonical(kMapped), kClient);
  EXPECT_EQ(canonical(kOther), kOther);
}

TEST(Limiter, AfterALockOutTheCountStartsAgain) {
  auto limiter = standard();
  for (int i = 0; i < 5; ++i) {
    limiter.failed(kClient, 1, kStart + seconds(i));
  }
  const base::Instant after = kStart + seconds(4 + 60);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(limiter.failed(kClient, 1, after + seconds(i)).locked.has_value()) << i;
  }
  EXPECT_EQ(limiter.failed(kClient, 1, after + seconds(4)).locked, seconds(60));
}

TEST(Limiter, RecordsGoOnlyAtAFailedCall) {
  auto limiter = standard();
  for (int i = 0; i < 5; ++i) {
    limiter.failed(kClient, 1, kStart);
  }
  const base::Instant later = kStart + seconds(120);
  EXPECT_FALSE(limiter.locked_for(kClient, later).has_value());
  EXPECT_NE(limiter.record(kClient), nullptr);
  limiter.failed(kOther, 1, later);
  EXPECT_EQ(limiter.record(kClient), nullptr);
  ASSERT_NE(limiter.record(kOther), nullptr);
  EXPECT_EQ(limiter.record(kOther)->failures.size(), 1u);
}

TEST(Limiter, StillLockedRecordsSurvivePruning) {
  auto limiter = standard();
  for (int i = 0; i < 5; ++i) {
    limiter.failed(kClient, 1, kStart);
  }
  limiter.failed(kOther, 1, kStart + seconds(59));
  ASSERT_NE(limiter.record(kClient), nullptr);
  EXPECT_EQ(limiter.record(kClient)->locked_until, kStart + seconds(60));
}

TEST(Limiter, InstantsFromTheFutureCountAsFresh) {
  auto limiter = standard();
  limiter.failed(kClient, 1, kStart + seconds(100));
  // A later call with an earlier instant must not prune that failure.
  limiter.failed(kOther, 1, kStart);
  ASSERT_NE(limiter.record(kClient), nullptr);
  EXPECT_EQ(limiter.record(kClient)->failures.size(), 1u);
}

TEST(Limiter, WrongCodesPerGenerationAskForANewCode) {
  auto limiter = standard();
  const ip::address many[] = {kClient, kOther, ip::make_address("198.51.100.9")};
  auto fail = [&](int i, std::uint64_t generation) {
    // Spread over addresses and time so no lock-out gets in the way.
    return limiter.failed(many[i % 3], generation, kStart + seconds(20 * i)).replace_code;
  };
  int i = 0;
  for (; i < 19; ++i) {
    EXPECT_FALSE(fail(i, 3)) << i;
  }
  EXPECT_FALSE(fail(i++, 4));  // another generation starts at 1
  for (int n = 2; n < 20; ++n) {
    EXPECT_FALSE(fail(i++, 4)) << n;
  }
  EXPECT_TRUE(fail(i++, 4));  // the 20th against generation 4
  for (int n = 1; n < 20; ++n) {
    EXPECT_FALSE(fail(i++, 4)) << n;
  }
  EXPECT_TRUE(fail(i++, 4));   // the 40th
  EXPECT_FALSE(fail(i++, 3));  // an older generation restarts the count too
}

}  // namespace
}  // namespace pairing::limit

namespace pairing::limit {
namespace {

bool goes(const Limiter::Start& s) { return std::holds_alternative<Limiter::Go>(s); }
bool full(const Limiter::Start& s) { return std::holds_alternative<Limiter::Full>(s); }

// Eight attempts started at once from one address: only as many run as the
// limit allows guesses; the rest are turned away for now, and nobody is
// locked out until the fifth wrong code is judged.
TEST(LimiterStart, ConcurrentAttemptsRunNoMoreGuessesThanTheLimit) {
  auto limiter = standard();
  int running = 0;
  int turned_away = 0;
  for (int i = 0; i < 8; ++i) {
    const auto s = limiter.start(kClient, kStart + milliseconds(i));
    running += goes(s) ? 1 : 0;
    turned_away += full(s) ? 1 : 0;
  }
  EXPECT_EQ(running, 5);
  EXPECT_EQ(turned_away, 3);
  EXPECT_FALSE(limiter.locked_for(kClient, kStart + seconds(1)).has_value());
  EXPECT_TRUE(goes(limiter.start(kOther, kStart)));
  // The five running guesses are judged; the fifth wrong one locks as before.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(limiter.failed(kClient, 1, kStart + seconds(1)).locked.has_value());
  }
  EXPECT_EQ(limiter.failed(kClient, 1, kStart + seconds(1)).locked, seconds(60));
  const auto after = limiter.start(kMapped, kStart + seconds(2));
  ASSERT_TRUE(std::holds_alternative<Limiter::Locked>(after));
  EXPECT_EQ(std::get<Limiter::Locked>(after).left, seconds(59));
}

// One attempt at a time behaves as when only judged guesses counted: four
// wrong codes and then right ones leave the address free. An attempt beside
// the one that may make the fifth guess waits its turn; the lock-out starts
// only when that fifth guess is judged wrong, and never when it is right.
TEST(LimiterStart, AttemptsOneAtATimeCountOnlyWrongCodes) {
  for (const bool fifth_wrong : {true, false}) {
    SCOPED_TRACE(fifth_wrong ? "fifth wrong" : "fifth right");
    auto limiter = standard();
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(goes(limiter.start(kClient, kStart + seconds(i))));
      limiter.failed(kClient, 1, kStart + seconds(i));
    }
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(goes(limiter.start(kMapped, kStart + seconds(5))));
      limiter.withdraw(kClient);  // paired, or gave up before guessing
    }
    ASSERT_TRUE(goes(limiter.start(kClient, kStart + seconds(6))));
    EXPECT_TRUE(full(limiter.start(kClient, kStart + seconds(6))));
    EXPECT_FALSE(limiter.locked_for(kClient, kStart + seconds(7)).has_value());
    if (fifth_wrong) {
      EXPECT_EQ(limiter.failed(kClient, 1, kStart + seconds(8)).locked, seconds(60));
      EXPECT_TRUE(limiter.locked_for(kClient, kStart + seconds(9)).has_value());
    } else {
      limiter.withdraw(kClient);
      EXPECT_TRUE(goes(limiter.start(kClient, kStart + seconds(8))));
    }
  }
}

// One IPv6 host can hold a whole /64: its addresses share one record, and
// the next /64 has its own.
TEST(Limiter, AnIpv6NetworkCountsAsOneAddress) {
  auto limiter = standard();
  for (int i = 0; i < 4; ++i) {
    limiter.failed(ip::make_address(i % 2 == 0 ? "2001:db8::1" : "2001:db8::ffff:2"), 1,
                   kStart + seconds(i));
  }
  EXPECT_FALSE(limiter.failed(ip::make_address("2001:db8:0:1::1"), 1, kStart).locked);
  EXPECT_EQ(limiter.failed(ip::make_address("2001:db8::3"), 1, kStart + seconds(5)).locked,
            seconds(60));
  EXPECT_TRUE(limiter.locked_for(ip::make_address("2001:db8::77"), kStart + seconds(6)));
  EXPECT_FALSE(limiter.locked_for(ip::make_address("2001:db8:0:1::1"), kStart + seconds(6)));
}

}  // namespace
}  // namespace pairing::limit
