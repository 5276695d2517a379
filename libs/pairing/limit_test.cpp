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

// Eight attempts started at once from one address: only as many run as the
// limit allows guesses; the rest meet a lock-out before they can guess.
TEST(LimiterStart, ConcurrentAttemptsRunNoMoreGuessesThanTheLimit) {
  auto limiter = standard();
  int running = 0;
  std::vector<std::optional<base::Duration>> refused;
  for (int i = 0; i < 8; ++i) {
    const auto locked = limiter.start(kClient, kStart + milliseconds(i));
    if (locked) {
      refused.push_back(locked);
    } else {
      ++running;
    }
  }
  EXPECT_EQ(running, 5);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0], seconds(60));
  EXPECT_EQ(refused[1], seconds(60) - milliseconds(1));
  EXPECT_FALSE(limiter.start(kOther, kStart).has_value());
  // The five running guesses are judged; the fifth wrong one locks as before.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(limiter.failed(kClient, 1, kStart + seconds(1)).locked.has_value());
  }
  EXPECT_EQ(limiter.failed(kClient, 1, kStart + seconds(1)).locked, seconds(60));
}

// One attempt at a time behaves as when only judged guesses counted: four
// wrong codes and then right ones leave the address free; only a guess
// beside the fifth would lock it.
TEST(LimiterStart, AttemptsOneAtATimeCountOnlyWrongCodes) {
  auto limiter = standard();
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(limiter.start(kClient, kStart + seconds(i)).has_value());
    limiter.failed(kClient, 1, kStart + seconds(i));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(limiter.start(kMapped, kStart + seconds(5)).has_value());
    limiter.withdraw(kClient);  // paired, or gave up before guessing
  }
  EXPECT_FALSE(limiter.locked_for(kClient, kStart + seconds(5)).has_value());
  ASSERT_FALSE(limiter.start(kClient, kStart + seconds(6)).has_value());
  EXPECT_EQ(limiter.start(kClient, kStart + seconds(6)), seconds(60));
  EXPECT_TRUE(limiter.locked_for(kClient, kStart + seconds(7)).has_value());
}

}  // namespace
}  // namespace pairing::limit
