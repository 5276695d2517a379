#include "transport/rtp/holdback.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace transport::rtp {
namespace {

// Releases rendered as "seq" or "!seq" when a gap came before it.
std::string run(std::size_t depth, const std::vector<std::int64_t>& arrivals,
                std::vector<Holdback::Result>* results = nullptr) {
  Holdback hb(depth);
  std::string out;
  for (const auto seq : arrivals) {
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
  for (std::int64_t s : {1, 3, 5}) {
    hb.push(PacketView{.seq = s}, rel);
  }
  hb.flush(rel);
  EXPECT_EQ(out, "1 !3 !5 ");
  EXPECT_FALSE(hb.next());
  out.clear();
  hb.push(PacketView{.seq = 900}, rel);
  EXPECT_EQ(out, "900 ");
}

TEST(Holdback, HoldsAtMostDepthPlusOneUnderAnyInput) {
  std::mt19937 rng(1);
  for (const std::size_t depth : {0u, 2u, 3u, 30u}) {
    Holdback hb(depth);
    std::int64_t last = -1;
    for (int i = 0; i < 20000; ++i) {
      const std::int64_t seq = std::uniform_int_distribution<std::int64_t>(0, 5000)(rng) + i / 4;
      std::vector<std::uint8_t> payload(rng() % 1500);
      hb.push(PacketView{.seq = seq, .payload = payload}, [&](const PacketView& p, bool) {
        EXPECT_GT(p.seq, last);
        last = p.seq;
      });
      ASSERT_LE(hb.held(), depth);
    }
  }
}

}  // namespace
}  // namespace transport::rtp
