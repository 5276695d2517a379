/*
 * Drives the code rotator with scripted random bytes and hand-picked instants, so digits and
 * change times are exact and nothing waits. The first tests fix how bytes become digits and how
 * settings are bounded. The later ones move time across a due instant, often to one nanosecond
 * before it and then onto it, to pin which side the boundary belongs to. Codes themselves matter
 * only in the drawing tests; elsewhere it is enough that the old and the new one differ.
 */
#include "pairing/code.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace pairing::code {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

const base::Instant kStart = base::Instant{} + std::chrono::hours(1);

// Hands out scripted 16-byte batches; after the script, bytes that count up
// (so codes keep changing) and every call is counted.
struct Script {
  std::deque<std::array<std::uint8_t, 16>> batches;
  int calls = 0;
  std::uint8_t next = 0;
};

// The lambda shares ownership of the script, so a test can keep its own pointer and read the call
// count after the rotator has used it.
base::RandomFill scripted(std::shared_ptr<Script> script) {
  return [script](std::span<std::uint8_t> out) {
    ++script->calls;
    // Scripted batches serve only requests of 16 bytes, the size the rotator asks for.
    if (!script->batches.empty() && out.size() == 16) {
      std::copy(script->batches.front().begin(), script->batches.front().end(), out.begin());
      script->batches.pop_front();
      return true;
    }
    for (auto& b : out) {
      // Staying below 250 means that no byte is rejected, so each code of up to ten digits costs
      // one call.
      b = static_cast<std::uint8_t>(script->next++ % 250);
    }
    return true;
  };
}

// Every rotator starts a new script at 0: with six digits the first code is "012345", and the
// second batch starts at 16, giving "678901".
CodeRotator rotator(Settings settings, base::Instant now = kStart) {
  return CodeRotator(settings, now, scripted(std::make_shared<Script>()));
}

// Puts the given bytes first and pads the rest; a pad of 250 or more makes the remainder unusable
// as digits.
std::array<std::uint8_t, 16> batch(std::initializer_list<std::uint8_t> head, std::uint8_t fill) {
  std::array<std::uint8_t, 16> b;
  b.fill(fill);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}

TEST(CodeRotator, DigitsComeFromBatchesOfSixteen) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::vector<std::array<std::uint8_t, 16>> batches;
    std::string want;
    int calls;
  };
  // In the second row 250, 255 and 251 are skipped, and 7, 19, 100, 48 give 7, 9, 0, 8. In the
  // third, the first batch yields "34" and then only rejected bytes, so a second call supplies
  // "5678".
  const std::vector<Case> cases = {
      {"byte mod 10", 4, {batch({1, 12, 123, 249}, 0)}, "1239", 1},
      {"250 and above skipped", 4, {batch({250, 7, 255, 19, 251, 100, 48}, 0)}, "7908", 1},
      {"second batch when the first runs out",
       6,
       {batch({3, 4}, 250), batch({5, 6, 7, 8}, 1)},
       "345678",
       2},
      {"ten digits", 10, {batch({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1)}, "0123456789", 1},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<Script>();
    script->batches.assign(c.batches.begin(), c.batches.end());
    CodeRotator r({c.length, 60, 10}, kStart, scripted(script));
    EXPECT_EQ(r.code(), c.want) << c.name;
    EXPECT_EQ(script->calls, c.calls) << c.name;
  }
}

TEST(CodeRotator, LeftoverBytesAreDroppedAndRepeatsRedrawn) {
  auto script = std::make_shared<Script>();
  // Three batches for two codes: the rest of the first batch isn't carried over, as a code
  // starting with 5 would show, and the second batch repeats "1234", so the loop in rotate() draws
  // again. The redraw doesn't count as a generation.
  script->batches = {batch({1, 2, 3, 4}, 5),  // first code; the 5s are left over
                     batch({1, 2, 3, 4}, 9),  // same digits again: drawn anew
                     batch({6, 7, 8, 9}, 0)};
  CodeRotator r({4, 60, 10}, kStart, scripted(script));
  EXPECT_EQ(r.code(), "1234");
  r.rotate(kStart, std::nullopt);
  EXPECT_EQ(r.code(), "6789");
  EXPECT_EQ(script->calls, 3);
  EXPECT_EQ(r.generation(), 1u);
}

TEST(CodeRotatorDeathTest, FailingSourceEndsTheProcess) {
  const base::RandomFill failing = [](std::span<std::uint8_t>) { return false; };
  EXPECT_DEATH(CodeRotator({6, 60, 10}, kStart, failing), "OS random number generator failed");
}

TEST(CodeRotator, SettingsAreBounded) {
  struct Case {
    Settings in;
    std::uint64_t length;
    std::int64_t period;
    std::int64_t grace;
  };
  // Length is held to 4..10 and the period to at least 10 seconds. Grace is cut to the bounded
  // period, not the configured one: {3, 5, 60} ends with 10, not 5. Zero grace is allowed.
  const Case cases[] = {
      {{3, 5, 60}, 4, 10, 10},  {{11, 600, 30}, 10, 600, 30}, {{0, 0, 0}, 4, 10, 0},
      {{6, 30, 31}, 6, 30, 30}, {{10, 10, 10}, 10, 10, 10},
  };
  for (const Case& c : cases) {
    const auto r = rotator(c.in);
    EXPECT_EQ(r.length(), c.length);
    EXPECT_EQ(r.code().size(), c.length);
    EXPECT_EQ(r.period(), seconds(c.period));
    EXPECT_EQ(r.grace(), seconds(c.grace));
    EXPECT_EQ(r.generation(), 0u);
    EXPECT_EQ(r.next_change(), kStart + seconds(c.period));
  }
}

TEST(CodeRotator, ChangesExactlyWhenDue) {
  auto r = rotator({6, 60, 10});
  const std::string first = r.code();
  // The due instant itself belongs to the new code; one nanosecond earlier nothing changes.
  EXPECT_FALSE(r.tick(kStart + seconds(60) - nanoseconds(1)));
  EXPECT_EQ(r.code(), first);
  EXPECT_TRUE(r.tick(kStart + seconds(60)));
  EXPECT_NE(r.code(), first);
  EXPECT_EQ(r.generation(), 1u);
  EXPECT_EQ(r.next_change(), kStart + seconds(120));
}

TEST(CodeRotator, LateTickKeepsGraceFromTheDueInstantAndTheGrid) {
  auto r = rotator({6, 60, 30});
  const std::string old = r.code();
  const base::Instant due = kStart + seconds(60);
  // Due at 60, ticked at 62: the old code ends at 60 + 30 = 90, which is now + 28, and the next
  // change stays at 120 instead of moving to 122.
  const base::Instant now = due + seconds(2);
  EXPECT_TRUE(r.tick(now));
  EXPECT_EQ(r.next_change(), due + seconds(60));
  const std::vector<std::string> both{r.code(), old};
  EXPECT_EQ(r.valid_codes(now + seconds(28) - nanoseconds(1)), both);
  EXPECT_EQ(r.valid_codes(now + seconds(28)), std::vector<std::string>{r.code()});
}

TEST(CodeRotator, LongSleepMakesOneChangeAndDropsTheOldCode) {
  auto r = rotator({6, 60, 30});
  const base::Instant now = kStart + seconds(210);  // three and a half periods
  // valid_codes() ticks by itself. Three changes have come due by 210, yet only one is made, and
  // the code that ran out at 60 isn't given a grace.
  const auto codes = r.valid_codes(now);
  EXPECT_EQ(r.generation(), 1u);
  EXPECT_EQ(codes, std::vector<std::string>{r.code()});
  EXPECT_EQ(r.next_change(), now + seconds(30));
}

TEST(CodeRotator, ZeroGraceLeavesOnlyTheNewCode) {
  auto r = rotator({6, 60, 0});
  // Without grace the old code's end equals the due instant, and that end is exclusive, so it is
  // gone in the same call that replaces it.
  EXPECT_EQ(r.valid_codes(kStart + seconds(60)).size(), 1u);
  EXPECT_EQ(r.generation(), 1u);
}

TEST(CodeRotator, ValidCodesAreCurrentFirstAndAtMostTwo) {
  // Grace as long as the period is the tightest case: the old code ends at the very instant the
  // next change is due, and only the newest previous code may remain.
  auto r = rotator({6, 60, 60});
  for (int i = 1; i <= 4; ++i) {
    const std::string before = r.code();
    const base::Instant due = kStart + seconds(60 * i);
    const auto codes = r.valid_codes(due);
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], r.code());
    EXPECT_EQ(codes[1], before);
  }
  EXPECT_EQ(r.generation(), 4u);
}

TEST(CodeRotator, RotateWithAndWithoutGrace) {
  auto r = rotator({6, 60, 30});
  const base::Instant at = kStart + seconds(25);

  const std::string first = r.code();
  // A manual change moves the grid: the next one is due a full period after `at`, not at the
  // earlier 60 seconds.
  r.rotate(at, std::nullopt);
  EXPECT_NE(r.code(), first);
  EXPECT_EQ(r.valid_codes(at), std::vector<std::string>{r.code()});
  EXPECT_EQ(r.next_change(), at + seconds(60));

  const std::string second = r.code();
  // The end passed in counts, not the configured grace of 30 seconds.
  r.rotate(at, at + seconds(5));
  EXPECT_EQ(r.valid_codes(at + seconds(4)), (std::vector<std::string>{r.code(), second}));
  EXPECT_EQ(r.valid_codes(at + seconds(5)), std::vector<std::string>{r.code()});
  EXPECT_EQ(r.generation(), 2u);
}

TEST(CodeRotator, Reconfigure) {
  const Settings base{6, 60, 10};
  {
    SCOPED_TRACE("unchanged before the change is due");
    auto r = rotator(base);
    const std::string code = r.code();
    r.reconfigure(base, kStart + seconds(59));
    EXPECT_EQ(r.code(), code);
    EXPECT_EQ(r.generation(), 0u);
    EXPECT_EQ(r.next_change(), kStart + seconds(60));
  }
  {
    SCOPED_TRACE("longer grace waits for the next change, which then uses it");
    auto r = rotator(base);
    const std::string old = r.code();
    // No code changes here, but the change at 60 uses the new grace, so the old code lasts until
    // 60 + 40 = 100, exclusive.
    r.reconfigure({6, 60, 40}, kStart + seconds(30));
    EXPECT_EQ(r.generation(), 0u);
    r.tick(kStart + seconds(60));
    EXPECT_EQ(r.valid_codes(kStart + seconds(99)), (std::vector<std::string>{r.code(), old}));
    EXPECT_EQ(r.valid_codes(kStart + seconds(100)).size(), 1u);
  }
  {
    SCOPED_TRACE("new digit count changes at once and keeps the old code for the new grace");
    auto r = rotator(base);
    const std::string old = r.code();
    const base::Instant now = kStart + seconds(5);
    // The old six-digit code stays valid beside the new eight-digit one, under the grace just
    // configured.
    r.reconfigure({8, 60, 20}, now);
    EXPECT_EQ(r.code().size(), 8u);
    EXPECT_EQ(r.generation(), 1u);
    EXPECT_EQ(r.valid_codes(now + seconds(20) - nanoseconds(1)),
              (std::vector<std::string>{r.code(), old}));
    EXPECT_EQ(r.valid_codes(now + seconds(20)).size(), 1u);
    EXPECT_EQ(r.next_change(), now + seconds(60));
  }
  {
    SCOPED_TRACE("a shorter period that has already run out changes now");
    auto r = rotator(base);
    const base::Instant now = kStart + seconds(45);
    // Counted from the old anchor, the 30 seconds ran out before 45. The change is anchored at
    // this call, so the next is due at 75 and not at 60.
    r.reconfigure({6, 30, 10}, now);
    EXPECT_EQ(r.generation(), 1u);
    EXPECT_EQ(r.next_change(), now + seconds(30));
  }
  {
    SCOPED_TRACE("a longer period moves the next change only");
    auto r = rotator(base);
    // At 61 the old period has already run out, but no tick came before. The new period is what
    // counts, so the change moves to 90 and the generation stays 0.
    r.reconfigure({6, 90, 10}, kStart + seconds(61));
    EXPECT_EQ(r.generation(), 0u);
    EXPECT_EQ(r.next_change(), kStart + seconds(90));
  }
}

TEST(CodeRotator, HugePeriodNeverComesDue) {
  // The largest possible settings must saturate: a wrapped sum would lie in the past and make the
  // code change on every tick.
  auto r = rotator({6, ~std::uint64_t{0}, ~std::uint64_t{0}});
  EXPECT_EQ(r.next_change(), base::Instant::max());
  EXPECT_FALSE(r.tick(kStart + std::chrono::hours(24 * 365 * 100)));
}

}  // namespace
}  // namespace pairing::code
