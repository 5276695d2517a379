/*
 * Tests the recorder by round trip. Harness feeds arrivals and remembers them, drain pulls
 * messages until none is left, decode parses each one without using the writer's code, and check
 * compares the decoded statuses with what was remembered. The cases aim at the writer's branches:
 * losses, large and negative deltas, wrap-around, splits by size or delta range, and late or
 * duplicate arrivals. check walks consecutive numbers, so it needs the messages in the order
 * drained and the right first number.
 */
#include "transport/rtp/twcc.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "transport/rtp/testing/rtp.hpp"

namespace transport::rtp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Decoder written from the feedback layout of
// draft-holmer-rmcat-transport-wide-cc-extensions-01, section 3.1.
struct Feedback {
  std::uint32_t sender = 0, media = 0;
  std::uint16_t base = 0;
  std::uint16_t count = 0;
  std::int32_t reference = 0;  // 64 ms units, sign-extended 24 bits
  std::uint8_t feedback_count = 0;
  // An empty entry means the packet was reported as lost.
  std::vector<std::optional<std::int64_t>> arrival_us;  // per status, from the reference time base
};

// EXPECT macros record a failure and go on, hence the explicit return and the clamp for malformed
// input.
Feedback decode(const testing::RtcpItem& item) {
  Feedback f;
  EXPECT_EQ(item.pt, 205);
  EXPECT_EQ(item.fmt, 15);
  Bytes b = item.bytes;
  if (item.padding) {
    EXPECT_GT(b.back(), 0);
    EXPECT_LT(b.back(), 4);
    // The last byte counts the padding including itself, so this leaves the deltas at the end of
    // b.
    b.resize(b.size() - b.back());
  }
  f.sender = testing::rd32(b, 4);
  f.media = testing::rd32(b, 8);
  f.base = static_cast<std::uint16_t>(testing::rd16(b, 12));
  f.count = static_cast<std::uint16_t>(testing::rd16(b, 14));
  std::uint32_t ref = (b[16] << 16) | (b[17] << 8) | b[18];
  // Bit 23 is the sign: 0xffffff becomes 0xffffff - 0x1000000 = -1.
  f.reference = (ref & 0x800000) ? static_cast<std::int32_t>(ref) - 0x1000000
                                 : static_cast<std::int32_t>(ref);
  f.feedback_count = b[19];
  std::vector<int> symbols;
  std::size_t i = 20;
  while (symbols.size() < f.count) {
    EXPECT_LE(i + 2, b.size());
    if (i + 2 > b.size()) {
      return f;
    }
    const std::uint32_t chunk = testing::rd16(b, i);
    i += 2;
    const std::size_t left = f.count - symbols.size();
    if ((chunk & 0x8000) == 0) {
      const int sym = (chunk >> 13) & 3;
      const std::size_t run = chunk & 0x1fff;
      EXPECT_LE(run, left) << "run length past the status count";
      EXPECT_GT(run, 0u);
      // Clamped so that a bad run length cannot push symbols past the count.
      symbols.insert(symbols.end(), std::min(run, left), sym);
    } else if ((chunk & 0x4000) == 0) {
      // A vector has 14 positions even when fewer statuses remain; the filler after the last one
      // must stay unread.
      for (int k = 0; k < 14 && symbols.size() < f.count; ++k) {
        symbols.push_back((chunk >> (13 - k)) & 1);
      }
    } else {
      for (int k = 0; k < 7 && symbols.size() < f.count; ++k) {
        symbols.push_back((chunk >> (12 - 2 * k)) & 3);
      }
    }
  }
  // Deltas add up from here. A lost packet leaves t alone, so the next delta spans the gap.
  std::int64_t t = std::int64_t{f.reference} * 64000;
  for (const int sym : symbols) {
    EXPECT_NE(sym, 3) << "reserved symbol";
    if (sym == 0) {
      f.arrival_us.push_back(std::nullopt);
      continue;
    }
    std::int64_t delta;
    if (sym == 1) {
      delta = b.at(i);
      i += 1;
    } else {
      // The cast restores the sign: 0xffec is -20 ticks, 5 ms back.
      delta = static_cast<std::int16_t>(testing::rd16(b, i));
      i += 2;
    }
    t += delta * 250;
    f.arrival_us.push_back(t);
  }
  EXPECT_EQ(i, b.size()) << "nothing after the receive deltas but padding";
  EXPECT_EQ(item.bytes.size() % 4, 0u);
  return f;
}

struct Harness {
  TwccRecorder rec;
  base::Instant t0{};
  std::map<std::int64_t, std::int64_t> sent;  // extended seq -> arrival us (first arrival)

  void arrive(std::int64_t ext_seq, std::int64_t us) {
    rec.on_packet(static_cast<std::uint16_t>(ext_seq), t0 + std::chrono::microseconds(us), 0xCAFE);
    // emplace keeps an existing entry, matching the recorder's rule for duplicates.
    sent.emplace(ext_seq, us);
  }
  std::vector<Feedback> drain(std::size_t max_bytes = 1200) {
    std::vector<Feedback> out;
    Bytes buf;
    // The buffer is emptied after each message, so one write must yield exactly one RTCP packet
    // and its size can be held against max_bytes.
    while (rec.write_feedback(buf, 0xBEEF, max_bytes)) {
      const auto items = testing::split_rtcp(buf);
      EXPECT_EQ(items.size(), 1u);
      if (items.size() != 1) {
        return out;
      }
      EXPECT_LE(buf.size(), max_bytes);
      out.push_back(decode(items[0]));
      buf.clear();
    }
    return out;
  }
  // Checks every status of the messages against what arrived, from `first`
  // on. The time base is the feedback sender's own, so arrival times are
  // compared up to one offset, each within the rounding of both ends.
  void check(const std::vector<Feedback>& fbs, std::int64_t first) {
    std::int64_t seq = first;
    std::optional<std::int64_t> offset;
    for (const auto& f : fbs) {
      EXPECT_EQ(f.sender, 0xBEEFu);
      EXPECT_EQ(f.media, 0xCAFEu);
      EXPECT_EQ(f.base, static_cast<std::uint16_t>(seq));
      for (const auto& a : f.arrival_us) {
        const auto it = sent.find(seq);
        if (it == sent.end()) {
          EXPECT_FALSE(a) << "seq " << seq << " never arrived";
        } else {
          EXPECT_TRUE(a) << "seq " << seq;
          if (a) {
            // The recorder counts from its first packet. If that came at 70000 us, it is reported
            // as 0 and the offset is -70000.
            if (!offset) {
              offset = *a - it->second;
            }
            // Rounding moves an arrival by at most 125 us, so two of them differ by at most 250.
            EXPECT_NEAR(*a - it->second, *offset, 250) << "seq " << seq;
          }
        }
        ++seq;
      }
    }
  }
};

TEST(TwccFeedback, ReportsArrivalsAndLossesInOrder) {
  Harness h;
  for (std::int64_t s = 100; s < 120; ++s) {
    if (s != 105 && (s < 110 || s > 113)) {
      h.arrive(s, 70000 + (s - 100) * 1100);
    }
  }
  auto fbs = h.drain();
  ASSERT_EQ(fbs.size(), 1u);
  // Numbers 100 to 119, five of them lost: 105 and 110 to 113.
  EXPECT_EQ(fbs[0].count, 20);
  EXPECT_EQ(fbs[0].feedback_count, 0);
  ASSERT_TRUE(fbs[0].arrival_us[0]);
  EXPECT_LT(*fbs[0].arrival_us[0] - std::int64_t{fbs[0].reference} * 64000, 64000 + 250)
      << "the reference time lies within 64 ms before the first arrival";
  h.check(fbs, 100);
  EXPECT_FALSE(h.rec.pending());

  for (std::int64_t s = 120; s < 125; ++s) {
    h.arrive(s, 200000 + s);
  }
  fbs = h.drain();
  ASSERT_EQ(fbs.size(), 1u);
  EXPECT_EQ(fbs[0].feedback_count, 1);
  h.check(fbs, 120);
}

// In number order the arrivals lie at ticks 0, 400, 380, 360 and 380, which makes the deltas 0,
// 400, -20, -20 and 20.
TEST(TwccFeedback, LargeAndNegativeDeltasAndSequenceWrap) {
  Harness h;
  h.arrive(65534, 0);
  h.arrive(65535, 100000);     // 400 ticks later: a large delta
  h.arrive(65536 + 1, 90000);  // arrived before its predecessor below
  h.arrive(65536 + 0, 95000);
  h.arrive(65536 + 2, 95010);
  auto fbs = h.drain();
  ASSERT_EQ(fbs.size(), 1u);
  EXPECT_EQ(fbs[0].base, 65534);
  EXPECT_EQ(fbs[0].count, 5);
  h.check(fbs, 65534);
}

TEST(TwccFeedback, LongLossRunsAndMixedStatuses) {
  Harness h;
  std::mt19937 rng(3);
  std::int64_t us = 0;
  h.arrive(0, us);
  // Numbers 1 to 499 never arrive and form one long run of losses. The fixed seed keeps the rest
  // repeatable.
  for (std::int64_t s = 500; s < 1500; ++s) {
    us += std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 70000
                                                             : 300;  // some deltas need two bytes
    if (rng() % 3 != 0) {
      h.arrive(s, us);
    }
  }
  h.arrive(1500, us + 10);
  const auto fbs = h.drain();
  ASSERT_FALSE(fbs.empty());
  h.check(fbs, 0);
  std::size_t total = 0;
  for (const auto& f : fbs) {
    total += f.count;
  }
  // Numbers 0 to 1500, each covered once across all messages.
  EXPECT_EQ(total, 1501u);
}

TEST(TwccFeedback, SplitsToFitTheSizeGiven) {
  Harness h;
  for (std::int64_t s = 0; s < 300; ++s) {
    if (s % 3 != 1) {
      // Times step back at some multiples of five, from 6800 us for 14 to 6000 us for 15, so
      // two-byte deltas occur as well.
      h.arrive(s, s * 400 + (s % 5) * 300);
    }
  }
  const auto fbs = h.drain(100);
  ASSERT_GT(fbs.size(), 3u);
  h.check(fbs, 0);
  for (std::size_t k = 1; k < fbs.size(); ++k) {
    EXPECT_EQ(fbs[k].feedback_count, static_cast<std::uint8_t>(fbs[k - 1].feedback_count + 1));
  }
}

TEST(TwccFeedback, ADeltaBeyondSixteenBitsStartsANewMessage) {
  Harness h;
  h.arrive(7, 0);
  h.arrive(8, 10'000'000);  // 40,000 ticks
  const auto fbs = h.drain();
  // The second message has its own reference, 156 * 64 ms, which leaves a delta of only 64 ticks.
  ASSERT_EQ(fbs.size(), 2u);
  EXPECT_EQ(fbs[0].count, 1);
  EXPECT_EQ(fbs[1].base, 8);
  h.check(fbs, 7);
}

TEST(TwccFeedback, LateArrivalIsReportedAgainAndDuplicatesIgnored) {
  Harness h;
  for (std::int64_t s = 0; s < 10; ++s) {
    if (s != 5) {
      h.arrive(s, s * 1000);
    }
  }
  ASSERT_EQ(h.drain().size(), 1u);
  h.arrive(5, 20000);
  h.arrive(6, 99999);  // duplicate of a reported one: its first arrival stands
  // Reporting resumes at 5 and repeats 6 to 9, because a message covers a contiguous range.
  const auto fbs = h.drain();
  ASSERT_EQ(fbs.size(), 1u);
  EXPECT_EQ(fbs[0].base, 5);
  EXPECT_EQ(fbs[0].count, 5);
  h.check(fbs, 5);
}

}  // namespace
}  // namespace transport::rtp
