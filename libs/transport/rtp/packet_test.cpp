/*
 * Checks RTP parsing, extension lookup and NTP conversion against packets from the testing
 * builder, some of them then damaged by hand. The built bytes are kept in named vectors because
 * parsed headers only point into them. Refusal cases each spoil one property of an otherwise
 * acceptable packet, so a failure points at one check in parse_rtp. The extension tests cover both
 * element forms and the places where the walk must stop.
 */
#include "transport/rtp/packet.hpp"

#include <gtest/gtest.h>

#include "transport/rtp/testing/rtp.hpp"

namespace transport::rtp {
namespace {

using testing::Ext;
using testing::Rtp;

// Copies a span into a vector, because spans have no equality operator to compare with.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(RtpParse, ReadsFixedHeaderAndSkipsCsrcsExtensionAndPadding) {
  Rtp r;
  r.pt = 102;
  // The largest 16-bit number and a timestamp with its top bit set would expose a truncated or
  // sign-extended load.
  r.seq = 65535;
  r.ts = 0xdeadbeef;
  r.ssrc = 0x01020304;
  r.marker = true;
  r.payload = {1, 2, 3, 4, 5};
  r.csrcs = {7, 8};
  r.ext = {Ext{3, {9, 9}}};
  r.padding = 3;
  const auto b = testing::build(r);
  const auto h = parse_rtp(b);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->marker);
  EXPECT_EQ(h->pt, 102);
  EXPECT_EQ(h->seq, 65535);
  EXPECT_EQ(h->timestamp, 0xdeadbeefu);
  EXPECT_EQ(h->ssrc, 0x01020304u);
  EXPECT_EQ(h->ext_profile, 0xBEDE);
  EXPECT_EQ(bytes_of(h->payload), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST(RtpParse, RefusesPacketsWhoseLengthsLie) {
  auto good = testing::build(Rtp{.payload = {1, 2, 3}, .ext = {Ext{1, {5}}}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"eleven bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 11)});
  auto v1 = good;
  // Only the two version bits change, so nothing else can cause the refusal.
  v1[0] = (v1[0] & 0x3f) | 0x40;
  cases.push_back({"version 1", v1});
  auto csrc = testing::build(Rtp{});
  csrc[0] |= 0x02;  // two CSRCs announced, none present
  cases.push_back({"csrc count past end", csrc});
  auto ext = good;
  // Byte 15 is the low half of the length that follows the 12-byte header and the 2-byte profile.
  // Fifty words claim 200 bytes, far more than the packet has.
  ext[15] = 50;  // extension length in words
  cases.push_back({"extension past end", ext});
  auto ext_hdr = testing::build(Rtp{});
  ext_hdr[0] |= 0x10;
  ext_hdr.push_back(0xBE);
  cases.push_back({"extension header cut", ext_hdr});
  // The last payload byte doubles as the padding count once the padding bit is set: 0 here, and 9
  // against a three-byte payload in the next case.
  auto pad0 = testing::build(Rtp{.payload = {1, 2, 0}});
  pad0[0] |= 0x20;
  cases.push_back({"padding count zero", pad0});
  auto padbig = testing::build(Rtp{.payload = {1, 2, 9}});
  padbig[0] |= 0x20;
  cases.push_back({"padding longer than payload", padbig});
  auto padonly = testing::build(Rtp{});
  padonly[0] |= 0x20;
  cases.push_back({"padding bit without bytes", padonly});
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_rtp(c.bytes)) << c.name;
  }

  auto all_padding = testing::build(Rtp{.padding = 4});
  const auto h = parse_rtp(all_padding);
  ASSERT_TRUE(h) << "padding that fills the payload is legal";
  EXPECT_TRUE(h->payload.empty());
}

TEST(RtpExtensions, ReadsOneAndTwoByteFormsWithThePerSectionIds) {
  const std::uint64_t ntp = 0xE93E5A0080000000ull;
  // Both forms must yield the same values, so one set of expectations serves for the two passes.
  for (const bool two_byte : {false, true}) {
    Rtp r;
    r.two_byte = two_byte;
    r.ext = {Ext{9, testing::text("video1")}, Ext{4, testing::u16(0xabcd)},
             Ext{13, testing::u64(ntp)}, Ext{10, testing::text("hi")},
             Ext{11, testing::text("lo")}};
    const auto b = testing::build(r);
    const auto h = parse_rtp(b);
    ASSERT_TRUE(h);
    ExtensionIds ids;
    ids.mid = 9;
    ids.transport_cc = 4;
    ids.abs_capture_time = 13;
    ids.rid = 10;
    ids.repaired_rid = 11;
    const auto e = read_extensions(*h, ids);
    EXPECT_EQ(e.mid, "video1") << two_byte;
    EXPECT_EQ(e.transport_seq, 0xabcd);
    EXPECT_EQ(e.abs_capture_ntp, ntp);
    EXPECT_EQ(e.rid, "hi");
    EXPECT_EQ(e.repaired_rid, "lo");

    // The same bytes read with another section's map: id 4 is not transport-cc there.
    ExtensionIds other;
    // The id map alone decides the meaning, so the two bytes sent as a transport sequence number
    // now come back as mid text.
    other.mid = 4;
    const auto o = read_extensions(*h, other);
    EXPECT_EQ(o.mid, std::string_view("\xab\xcd", 2));
    EXPECT_FALSE(o.transport_seq);
  }
}

TEST(RtpExtensions, OneByteFormSkipsPaddingAndStopsAtIdFifteenOrACutElement) {
  // header(12) + BEDE, 2 words: [0x00 pad][id1 len1: 0x10 0x55][0x00][id 15][..]
  std::vector<std::uint8_t> b = testing::build(Rtp{});
  b[0] |= 0x10;
  // The length of 2 words covers the eight bytes after it. If the walk went on past 0xF0, then
  // 0x20 0x77 would be found as id 2, which is what the second lookup rules out.
  const std::vector<std::uint8_t> ext = {0xBE, 0xDE, 0,    2,    0x00, 0x10,
                                         0x55, 0x00, 0xF0, 0x20, 0x77, 0x00};
  b.insert(b.end(), ext.begin(), ext.end());
  // This byte lies just past the extension block, so reading it back as the payload shows that the
  // block's declared length is skipped even though the walk stops early.
  b.push_back(42);
  const auto h = parse_rtp(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(bytes_of(*find_extension(*h, 1)), std::vector<std::uint8_t>{0x55});
  EXPECT_FALSE(find_extension(*h, 2)) << "nothing after id 15 is read";
  EXPECT_EQ(bytes_of(h->payload), std::vector<std::uint8_t>{42});

  std::vector<std::uint8_t> cut = testing::build(Rtp{});
  cut[0] |= 0x10;
  const std::vector<std::uint8_t> cut_ext = {0xBE, 0xDE, 0, 1, 0x2F, 1, 2, 3};  // claims 16 bytes
  cut.insert(cut.end(), cut_ext.begin(), cut_ext.end());
  // The block's own length is correct, so parsing succeeds. Only the element inside is cut, with
  // three bytes left of the 16 claimed, and the lookup has to reject it.
  const auto hc = parse_rtp(cut);
  ASSERT_TRUE(hc);
  EXPECT_FALSE(find_extension(*hc, 2));
}

TEST(RtpExtensions, AbsCaptureTimeTakesBothLengthsOnly) {
  ExtensionIds ids;
  ids.abs_capture_time = 5;
  // 7 and 12 fall on either side of the accepted 8 and below 16, so a plain minimum-length check
  // would fail at 12.
  for (const std::size_t len : {7u, 8u, 12u, 16u}) {
    std::vector<std::uint8_t> v(len, 0x11);
    const auto b = testing::build(Rtp{.ext = {Ext{5, v}}});
    const auto e = read_extensions(*parse_rtp(b), ids);
    EXPECT_EQ(e.abs_capture_ntp.has_value(), len == 8 || len == 16) << len;
  }
}

TEST(Ntp, ConvertsToUnixTime) {
  using namespace std::chrono;
  // 2024-01-01T00:00:00.5Z
  const auto t = ntp_to_wall((std::uint64_t{1704067200u + 2208988800u} << 32) | 0x80000000u);
  // The fraction 0x80000000 is half a second, which gives the final 500 ms.
  EXPECT_EQ(duration_cast<milliseconds>(t.time_since_epoch()).count(), 1704067200500);
  // Seconds with the top bit clear lie in the era after 2036-02-07.
  const auto later = ntp_to_wall(std::uint64_t{16} << 32);
  // The expected value is one full era of 2^32 seconds, less the offset from 1900 to 1970, plus
  // the 16 seconds encoded.
  EXPECT_EQ(duration_cast<seconds>(later.time_since_epoch()).count(), 4294967296 - 2208988800 + 16);
}

}  // namespace
}  // namespace transport::rtp
