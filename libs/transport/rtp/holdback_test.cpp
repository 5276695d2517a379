/*
 * Feeds Holdback scripted arrival orders and compares what it releases as a single string, so
 * order, gap marks and missing packets are checked in one step. The helper run counts depth in
 * packets and run_frames counts it in whole frames; both start from a fresh Holdback and can hand
 * back the result of each push. Neither helper flushes, so packets still held at the end are
 * simply absent from the string. The other tests drive Holdback directly to check flushing,
 * restarting and the bound on held packets.
 */
#include "transport/rtp/holdback.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

namespace transport::rtp {
namespace {

// Releases rendered as "seq" or "!seq" when a gap came before it.
std::string run(std::size_t depth, const std::vector<std::int64_t>& arrivals,
                std::vector<Holdback::Result>* results = nullptr) {
  Holdback hb(depth);
  std::string out;
  for (const auto seq : arrivals) {
    // The payload is derived from the number, so the callback notices a packet released with
    // another packet's bytes. This byte lives for one iteration only, so the view set here cannot
    // be what keeps a held packet's payload alive.
    const std::uint8_t byte = static_cast<std::uint8_t>(seq);
    PacketView v;
    v.seq = seq;
    v.payload = std::span<const std::uint8_t>(&byte, 1);
    const auto r = hb.push(v, [&](const PacketView& p, bool gap) {
      EXPECT_EQ(p.payload.size(), 1u);
      EXPECT_EQ(p.payload[0], static_cast<std::uint8_t>(p.seq))
          << "payload travels with its packet";
      out += (gap ? "!" : "") + std::to_string(p.seq) + " ";
    });
    if (results) {
      results->push_back(r);
    }
  }
  return out;
}

TEST(Holdback, ReleasesInOrderAndSkipsAGapOnlyPastTheDepth) {
  struct Case {
    std::size_t depth;
    std::vector<std::int64_t> arrivals;
    std::string released;
  };
  // In the case 10 12 14 13 with depth 2, packets 12 and 14 wait for 11, and 13 is the third one
  // held. That exceeds the depth, so 11 is given up and 12, 13 and 14 leave in order, with the
  // mark on 12 alone.
  const std::vector<Case> cases = {
      {3, {1, 2, 3}, "1 2 3 "},
      {3, {1, 3, 2, 4}, "1 2 3 4 "},
      {3, {1, 4, 3, 2}, "1 2 3 4 "},
      {3, {1, 3, 4, 5}, "1 "},                 // three held beyond the gap: still waiting
      {3, {1, 3, 4, 5, 6}, "1 !3 4 5 6 "},     // the fourth gives up on 2
      {3, {1, 3, 4, 5, 6, 2}, "1 !3 4 5 6 "},  // 2 comes too late
      {2, {10, 12, 14, 13}, "10 !12 13 14 "},
      {2, {10, 12, 14, 16}, "10 !12 "},  // 14 and 16 wait behind the gap at 13
      {0, {5, 7, 6, 8}, "5 !7 8 "},
      {3, {100, 99, 101}, "100 101 "},  // the first packet fixes the start
  };
  for (const auto& c : cases) {
    std::string arr;
    for (auto a : c.arrivals) {
      arr += std::to_string(a) + " ";
    }
    EXPECT_EQ(run(c.depth, c.arrivals), c.released) << "depth " << c.depth << " arrivals " << arr;
  }
}

TEST(Holdback, ReportsDuplicatesAndLatePackets) {
  std::vector<Holdback::Result> r;
  // The second 3 is a duplicate because the first is still held behind 2. The second 2 is late
  // instead, because by then 2 and 3 have been released.
  EXPECT_EQ(run(3, {1, 3, 3, 2, 2}, &r), "1 2 3 ");
  using R = Holdback::Result;
  EXPECT_EQ(r, (std::vector<R>{R::Released, R::Held, R::Duplicate, R::Released, R::Late}));
}

TEST(Holdback, FlushReleasesEverythingAndRestarts) {
  Holdback hb(3);
  std::string out;
  auto rel = [&](const PacketView& p, bool gap) {
    out += (gap ? "!" : "") + std::to_string(p.seq) + " ";
  };
  // Packet 1 leaves at once, while 3 and 5 stay within the depth and wait behind 2 and 4. Flush
  // therefore meets two separate gaps and marks both packets.
  for (std::int64_t s : {1, 3, 5}) {
    hb.push(PacketView{.seq = s}, rel);
  }
  hb.flush(rel);
  EXPECT_EQ(out, "1 !3 !5 ");
  EXPECT_FALSE(hb.next());
  out.clear();
  // After the flush the next packet fixes a new start, so 900 carries no gap mark although 5 was
  // the last one out.
  hb.push(PacketView{.seq = 900}, rel);
  EXPECT_EQ(out, "900 ");
}

TEST(Holdback, HoldsAtMostDepthPlusOneUnderAnyInput) {
  // A fixed seed keeps the input repeatable, so a failure can be reproduced.
  std::mt19937 rng(1);
  for (const std::size_t depth : {0u, 2u, 3u, 30u}) {
    Holdback hb(depth);
    std::int64_t last = -1;
    for (int i = 0; i < 20000; ++i) {
      // Numbers come from a window of 5001 values that moves up by one every four pushes, which
      // mixes late packets, duplicates and wide gaps.
      const std::int64_t seq = std::uniform_int_distribution<std::int64_t>(0, 5000)(rng) + i / 4;
      std::vector<std::uint8_t> payload(rng() % 1500);
      hb.push(PacketView{.seq = seq, .payload = payload}, [&](const PacketView& p, bool) {
        // Strictly greater rules out both reordering and a second release; last starts at -1
        // because 0 is the smallest number drawn.
        EXPECT_GT(p.seq, last);
        last = p.seq;
      });
      ASSERT_LE(hb.held(), depth);
    }
  }
}

// Video packets written "seq" or "seq.": the dot marks a frame's last packet.
// Frames take their timestamp from the number of frame ends before them.
std::string run_frames(std::size_t depth, const std::string& arrivals,
                       std::vector<Holdback::Result>* results = nullptr) {
  Holdback hb(depth, Holdback::Unit::Frames);
  std::string out;
  std::istringstream in(arrivals);
  for (std::string word; in >> word;) {
    PacketView v;
    v.marker = word.back() == '.';
    v.seq = std::stoll(v.marker ? word.substr(0, word.size() - 1) : word);
    v.timestamp = 0;  // marker bits alone say where frames end
    const auto r = hb.push(v, [&](const PacketView& p, bool gap) {
      out += (gap ? "!" : "") + std::to_string(p.seq) + " ";
    });
    if (results) {
      results->push_back(r);
    }
  }
  return out;
}

TEST(HoldbackFrames, GivesUpAGapOnlyOnceDepthWholeFramesStandBehindIt) {
  struct Case {
    const char* name;
    std::size_t depth;
    std::string arrivals, released;
  };
  // With "1 3. 4 6. 7. 8." and depth 3, only 7 and 8 count as whole frames: 3 may belong with the
  // missing 2, and 5 is missing before 6. Adding "9 10." makes three, so 2 is given up, and the
  // same three frames also stand behind 5, which goes too.
  const std::vector<Case> cases = {
      {"in order leaves at once", 3, "1 2. 3 4.", "1 2 3 4 "},
      {"the rest of the broken frame is no whole frame", 3, "1 3 4 5 6 7 8 9 10.", "1 "},
      {"two whole frames: still waiting", 3, "1 3. 4 5. 6.", "1 "},
      {"the third whole frame gives up", 3, "1 3. 4 5. 6. 7 8.", "1 !3 4 5 6 7 8 "},
      {"a retransmission after many packets of its frame", 3,
       "1 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30. 2",
       "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 "},
      {"a retransmission after two more frames", 3, "1 3. 4 5. 6. 2", "1 2 3 4 5 6 "},
      {"a frame with a hole of its own does not count", 3, "1 3. 4 6. 7. 8.", "1 "},
      {"then its hole is given up as well", 3, "1 3. 4 6. 7. 8. 9 10.", "1 !3 4 !6 7 8 9 10 "},
      {"the second hole waits for its own frames", 2, "1. 3. 4. 5. 7. 8.", "1 !3 4 5 "},
      {"depth zero waits for nothing", 0, "1. 3. 4.", "1 !3 4 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_frames(c.depth, c.arrivals), c.released);
  }
}

TEST(HoldbackFrames, ARetransmissionAfterTheGapWasGivenUpIsLate) {
  std::vector<Holdback::Result> r;
  // Packet 3 may share a frame with the missing 2, so 4 is the first whole frame behind the gap
  // and uses up the depth of one.
  EXPECT_EQ(run_frames(1, "1. 3. 4. 2", &r), "1 !3 4 ");
  EXPECT_EQ(r.back(), Holdback::Result::Late);
}

TEST(HoldbackFrames, HoldsABoundedNumberOfPacketsWhenNoFrameEnds) {
  Holdback hb(3, Holdback::Unit::Frames);
  std::int64_t released = 0;
  auto rel = [&](const PacketView&, bool) { ++released; };
  hb.push(PacketView{.seq = 1}, rel);
  // No packet here sets a marker, so counting frames cannot end the wait for 2. The loop runs past
  // kMaxHeldPackets to show that the packet limit does.
  for (std::int64_t s = 3; s < 3 + std::int64_t(Holdback::kMaxHeldPackets) + 10; ++s) {
    hb.push(PacketView{.seq = s}, rel);
    ASSERT_LE(hb.held(), Holdback::kMaxHeldPackets);
  }
  EXPECT_GT(released, 1);
}

}  // namespace
}  // namespace transport::rtp
