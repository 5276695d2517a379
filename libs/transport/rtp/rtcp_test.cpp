/*
 * Pins down the bytes the RTCP writers emit, how far the sender report reader walks into a
 * compound, and the bookkeeping of ReceiveStats and NackList. The writer tests compare whole
 * buffers or split the output into packets again and check fields by offset. The statistics and
 * NACK tests feed hand-picked numbers and times, so no real clock is involved. Call order matters
 * there: report() closes an interval and take_due() uses up a request.
 */
#include "transport/rtp/rtcp.hpp"

#include <gtest/gtest.h>

#include "transport/rtp/receive_stats.hpp"
#include "transport/rtp/testing/rtp.hpp"

namespace transport::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

TEST(RtcpWrite, ReceiverReportLayout) {
  Bytes out;
  // A cumulative loss of -3 must come out as 24-bit two's complement, FF FF FD, right after the
  // fraction byte. The length field is 7 because it counts 32-bit words minus one, and the packet
  // has 32 bytes.
  const ReportBlock b{0xAABBCCDD, 0x40, -3, 0x00012345, 77, 0x11223344, 0x00010000};
  write_receiver_report(out, 0x01020304, std::span(&b, 1));
  const Bytes want = {0x81, 201,  0,    7,    1,    2,    3, 4,    0xAA, 0xBB, 0xCC,
                      0xDD, 0x40, 0xFF, 0xFF, 0xFD, 0,    1, 0x23, 0x45, 0,    0,
                      0,    77,   0x11, 0x22, 0x33, 0x44, 0, 1,    0,    0};
  EXPECT_EQ(out, want);

  out.clear();
  write_receiver_report(out, 9, {});
  EXPECT_EQ(out, (Bytes{0x80, 201, 0, 1, 0, 0, 0, 9}));
}

TEST(RtcpWrite, SdesCnameIsTerminatedAndPadded) {
  // These names end at byte 13, 14 and 20. The last is already a multiple of four yet still needs
  // a terminator, so a whole word of zeros has to follow it.
  for (const std::string_view cname : {"abc", "abcd", "mv0000002a"}) {
    Bytes out;
    write_sdes_cname(out, 0x2a, cname);
    ASSERT_EQ(out.size() % 4, 0u);
    const auto items = testing::split_rtcp(out);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].pt, 202);
    EXPECT_EQ(items[0].fmt, 1);
    EXPECT_EQ(testing::rd32(out, 4), 0x2au);
    EXPECT_EQ(out[8], 1);
    EXPECT_EQ(out[9], cname.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&out[10]), cname.size()), cname);
    for (std::size_t i = 10 + cname.size(); i < out.size(); ++i) {
      EXPECT_EQ(out[i], 0) << cname;
    }
    EXPECT_GT(out.size(), 10 + cname.size()) << "at least one terminating zero";
  }
}

TEST(RtcpWrite, NackPacksNumbersIntoPidAndBitmask) {
  struct Case {
    std::vector<std::uint16_t> seqs;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  };
  // Bit i of the mask stands for PID + 1 + i: after 5, number 6 sets bit 0 and 21 sets bit 15,
  // giving 0x8001, while 22 is one too far and opens a second pair. Distances wrap at 65536, and a
  // repeated number adds nothing.
  const std::vector<Case> cases = {
      {{5}, {{5, 0}}},
      {{5, 6, 21}, {{5, 0x8001}}},
      {{5, 22}, {{5, 0}, {22, 0}}},
      {{65535, 0, 1}, {{65535, 0x0003}}},
      {{1, 1, 2}, {{1, 0x0001}}},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_nack(out, 0x10, 0x20, c.seqs);
    ASSERT_EQ(out.size(), nack_size(c.seqs));
    const auto items = testing::split_rtcp(out);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].pt, 205);
    EXPECT_EQ(items[0].fmt, 1);
    EXPECT_EQ(testing::rd32(out, 4), 0x10u);
    EXPECT_EQ(testing::rd32(out, 8), 0x20u);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> got;
    for (std::size_t i = 12; i < out.size(); i += 4) {
      got.emplace_back(static_cast<std::uint16_t>(testing::rd16(out, i)),
                       static_cast<std::uint16_t>(testing::rd16(out, i + 2)));
    }
    EXPECT_EQ(got, c.pairs);
  }
}

TEST(RtcpWrite, PictureLossIndication) {
  Bytes out;
  write_pli(out, 0x01020304, 0x05060708);
  EXPECT_EQ(out, (Bytes{0x81, 206, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RtcpRead, FindsSenderReportsInACompoundAndStopsAtALie) {
  Bytes c = {0x80, 201, 0, 1, 0, 0, 0, 1};                           // empty RR
  const Bytes sr = {0x81, 200,  0,    12,   0xAA, 0xBB, 0xCC, 0xDD,  // SR with one report block
                    0xE9, 0x3E, 0x5A, 0x00, 0x80, 0x00, 0x00, 0x00,  // NTP
                    0x00, 0x01, 0x00, 0x00, 0,    0,    0,    5,
                    0,    0,    0,    6};  // RTP time, counts
  c.insert(c.end(), sr.begin(), sr.end());
  // Length 12 in the header means 52 bytes: the 28 above plus these 24.
  c.resize(c.size() + 24);  // the report block
  std::vector<SenderReport> got;
  for_each_sender_report(c, [&](const SenderReport& s) { got.push_back(s); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ssrc, 0xAABBCCDDu);
  EXPECT_EQ(got[0].ntp, 0xE93E5A0080000000ull);
  EXPECT_EQ(got[0].rtp_time, 0x10000u);

  // Only 36 bytes are present, so the walk ends at this header and the sender report behind it is
  // not reached.
  Bytes lying = {0x80, 201, 0, 9, 0, 0, 0, 1};  // claims 40 bytes
  lying.insert(lying.end(), sr.begin(), sr.end());
  got.clear();
  for_each_sender_report(lying, [&](const SenderReport& s) { got.push_back(s); });
  EXPECT_TRUE(got.empty());
  for_each_sender_report(Bytes{0x81, 200, 0, 6, 1, 2, 3},
                         [&](const SenderReport& s) { got.push_back(s); });
  EXPECT_TRUE(got.empty());
}

TEST(ReceiveStats, CountsLossPerIntervalAndCumulatively) {
  ReceiveStats st;
  for (std::int64_t s = 0; s < 10; ++s) {
    if (s != 3 && s != 4) {
      EXPECT_TRUE(st.record(s));
    }
  }
  EXPECT_FALSE(st.record(5)) << "a duplicate is not counted";
  auto r = st.report();
  EXPECT_EQ(r.cumulative_lost, 2);
  EXPECT_EQ(r.fraction_lost, 2 * 256 / 10);
  EXPECT_EQ(r.extended_highest, 9u);
  for (std::int64_t s = 10; s < 20; ++s) {
    st.record(s);
  }
  // Eleven packets now arrive against ten expected, so the fraction stops at 0 while the
  // cumulative count falls from 2 to 1.
  st.record(3);  // late, still received
  r = st.report();
  EXPECT_EQ(r.cumulative_lost, 1);
  EXPECT_EQ(r.fraction_lost, 0) << "more arrived than expected in this interval";
}

TEST(ReceiveStats, UnwrapsAcrossTheSequenceWrap) {
  ReceiveStats st;
  st.record(st.unwrap(65530));
  for (std::uint16_t s : {65531, 65535, 0, 5, 2}) {
    st.record(st.unwrap(s));
  }
  // From 65530 to 65541 there are 12 numbers, six of them recorded. An old 65000 unwraps to the
  // nearest value below the highest, not to one cycle later.
  EXPECT_EQ(st.highest(), 65536 + 5);
  EXPECT_EQ(st.unwrap(65000), 65000);
  const auto r = st.report();
  EXPECT_EQ(r.extended_highest, 65541u);
  EXPECT_EQ(r.cumulative_lost, 12 - 6);
}

TEST(ReceiveStats, JitterFollowsTransitVariation) {
  ReceiveStats flat;
  flat.record(0);
  for (std::uint32_t i = 0; i < 100; ++i) {
    flat.update_jitter(i * 3000, 1000 + i * 3000);
  }
  EXPECT_EQ(flat.report().jitter, 0u);

  // Each step changes the transit time by 32, so the smoothed estimate climbs towards 32; rounding
  // down may leave 31.
  ReceiveStats wobbly;  // transit alternates by 32 units
  for (std::uint32_t i = 0; i < 400; ++i) {
    wobbly.update_jitter(i * 3000, i * 3000 + (i % 2 ? 32 : 0));
  }
  wobbly.record(0);
  const auto j = wobbly.report().jitter;
  EXPECT_GE(j, 31u);
  EXPECT_LE(j, 32u);
}

TEST(NackList, AsksAtMostThreeTimesAndForgetsWhatIsPastUse) {
  const base::Instant t0{};
  NackList n;
  n.add_gap(10, 13, t0);
  std::vector<std::int64_t> due;
  n.take_due(t0, due);
  EXPECT_EQ(due, (std::vector<std::int64_t>{10, 11, 12}));
  due.clear();
  n.take_due(t0 + 50ms, due);
  EXPECT_TRUE(due.empty());
  EXPECT_EQ(n.next_due(), t0 + 100ms);
  n.received(11);
  // The second request falls due 100 ms after the first, and 11 has arrived in the meantime.
  n.take_due(t0 + 100ms, due);
  EXPECT_EQ(due, (std::vector<std::int64_t>{10, 12}));
  due.clear();
  n.take_due(t0 + 200ms, due);
  EXPECT_EQ(due, (std::vector<std::int64_t>{10, 12}));
  EXPECT_TRUE(n.empty()) << "three requests per number at most";

  n.add_gap(20, 30, t0);
  n.forget_before(25);
  due.clear();
  n.take_due(t0, due);
  EXPECT_EQ(due, (std::vector<std::int64_t>{25, 26, 27, 28, 29}));

  NackList wide;
  wide.add_gap(0, 1000, t0);
  EXPECT_TRUE(wide.empty()) << "a gap this wide is not asked for";
  // Gaps of one number each, 150 in total, overfill the list; the newest entry, 298, must survive.
  for (std::int64_t s = 0; s < 300; s += 2) {
    wide.add_gap(s, s + 1, t0);
  }
  due.clear();
  wide.take_due(t0, due);
  EXPECT_EQ(due.size(), NackList::kMaxEntries);
  EXPECT_EQ(due.back(), 298);
}

}  // namespace
}  // namespace transport::rtp
