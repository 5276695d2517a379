/*
 * Tests the H.264 and VP8 depacketizers on hand-written bytes and on packets from the testing
 * packetizer. Both the returned role and the appended bytes are checked, because a caller relies
 * on the role to tell whether the bytes can begin or continue a frame.
 */
#include "transport/rtp/depacketizer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "transport/rtp/testing/rtp.hpp"

namespace transport::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The size counts the header byte. Different seeds give units different contents, so swapped or
// misplaced pieces show up in a comparison.
Bytes nal(std::uint8_t header, std::size_t size, std::uint8_t seed) {
  Bytes n{header};
  for (std::size_t i = 1; i < size; ++i) {
    n.push_back(static_cast<std::uint8_t>(seed + i * 7));
  }
  return n;
}

TEST(H264, SingleNalAndStapAGiveAnnexB) {
  H264Depacketizer d;
  Bytes out;
  EXPECT_EQ(d.append(Bytes{0x65, 1, 2, 3}, out), PacketRole::Head);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 0x65, 1, 2, 3}));

  // STAP-A: SPS (3 bytes), PPS (2 bytes), IDR slice (4 bytes)
  out.clear();
  // 0x78 has type 24 in its low five bits. Each unit is preceded by a two-byte size, which the
  // output replaces with a start code.
  const Bytes stap = {0x78, 0, 3, 0x67, 0x42, 0xe0, 0, 2, 0x68, 0xce, 0, 4, 0x65, 9, 8, 7};
  EXPECT_EQ(d.append(stap, out), PacketRole::Head);
  EXPECT_EQ(out, (Bytes{0,    0,    0, 1, 0x67, 0x42, 0xe0, 0, 0, 0, 1,
                        0x68, 0xce, 0, 0, 0,    1,    0x65, 9, 8, 7}));
}

TEST(H264, FuARoundTripsThroughHandBuiltPackets) {
  std::mt19937 rng(7);
  // Three bytes is the shortest FU-A that append accepts: two of headers and one of data.
  for (const std::size_t mtu : {3u, 50u, 1200u}) {
    const std::vector<Bytes> nals = {nal(0x67, 12, 1), nal(0x68, 4, 2), nal(0x65, 5000, 3),
                                     nal(0x41, 777, 4)};
    // One depacketizer and one buffer serve all packets, so the flag has to open and close
    // correctly from unit to unit.
    H264Depacketizer d;
    Bytes out;
    const auto packets = testing::packetize_h264(nals, mtu);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto role = d.append(packets[i], out);
      // Type 28 without the start bit, which takes in the last fragment as well as the middle
      // ones.
      const bool fu_middle = (packets[i][0] & 0x1f) == 28 && !(packets[i][1] & 0x80);
      EXPECT_EQ(role, fu_middle ? PacketRole::Continuation : PacketRole::Head) << i;
    }
    EXPECT_EQ(out, testing::annex_b(nals)) << "mtu " << mtu;
    // The last fragment must have cleared the flag, or a stray piece afterwards would be accepted.
    EXPECT_FALSE(d.fu_open);
  }
}

TEST(H264, RejectsCutOrOrphanedPiecesAndIgnoresOtherTypes) {
  struct Case {
    const char* name;
    Bytes payload;
    PacketRole role;
  };
  // 0x7c is type 28, and a second byte of 0x05 lacks the start bit while 0x85 has it. In the
  // half-size case a valid one-byte unit comes first, and the single byte left over cannot hold a
  // size.
  const std::vector<Case> cases = {
      {"empty", {}, PacketRole::Malformed},
      {"FU-A middle without start", {0x7c, 0x05, 1, 2}, PacketRole::Malformed},
      {"FU-A without payload", {0x7c, 0x85}, PacketRole::Malformed},
      {"STAP-A size past end", {0x78, 0, 9, 0x65, 1}, PacketRole::Malformed},
      {"STAP-A size zero", {0x78, 0, 0}, PacketRole::Malformed},
      {"STAP-A half a size field", {0x78, 0, 1, 0x65, 0}, PacketRole::Malformed},
      {"STAP-A empty", {0x78}, PacketRole::Malformed},
      {"STAP-B", {0x79, 0, 0, 0, 1, 0x65}, PacketRole::Ignored},
      {"MTAP16", {0x7a, 1, 2, 3}, PacketRole::Ignored},
      {"MTAP24", {0x7b, 1, 2, 3}, PacketRole::Ignored},
      {"FU-B", {0x7d, 0x85, 0, 1, 2}, PacketRole::Ignored},
      {"type 0", {0x00, 1}, PacketRole::Ignored},
      {"type 30", {0x1e, 1}, PacketRole::Ignored},
      {"type 31", {0x1f, 1}, PacketRole::Ignored},
  };
  for (const auto& c : cases) {
    // A fresh depacketizer for each case, so no fragment is open when the orphaned middle arrives.
    H264Depacketizer d;
    Bytes out;
    EXPECT_EQ(d.append(c.payload, out), c.role) << c.name;
    // Only ignored packets are required to write nothing; a malformed one may have appended units
    // before the bad one.
    if (c.role == PacketRole::Ignored) {
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
}

TEST(Vp8, ReadsEveryDescriptorForm) {
  // Rows that must be refused stop after ok. Their remaining fields are value-initialized and
  // never compared.
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    bool start;
    int pid;
    std::optional<std::uint16_t> picture_id;
    std::optional<std::uint8_t> tl0;
    std::optional<std::uint8_t> tid;
    bool y;
    std::optional<std::uint8_t> key_idx;
    std::size_t size;
  };
  // In the extension byte 0x80 announces a picture id, 0x40 tl0, 0x20 tid and 0x10 the key index.
  // With 0xf0 all are present: two bytes of id, one of tl0 and one shared by tid and key index,
  // which with the first two bytes makes a size of 6.
  const std::vector<Case> cases = {
      {"minimal start", {0x10, 0x9d}, true, true, 0, {}, {}, {}, false, {}, 1},
      {"partition 3 not start", {0x03, 0xaa}, true, false, 3, {}, {}, {}, false, {}, 1},
      {"7-bit picture id", {0x90, 0x80, 0x45, 0x9d}, true, true, 0, 0x45, {}, {}, false, {}, 3},
      {"15-bit picture id",
       {0x90, 0x80, 0x81, 0x23, 0x9d},
       true,
       true,
       0,
       0x0123,
       {},
       {},
       false,
       {},
       4},
      {"picture id and tl0",
       {0x90, 0xc0, 0x05, 0x77, 0x9d},
       true,
       true,
       0,
       5,
       0x77,
       {},
       false,
       {},
       4},
      {"tid and y", {0x90, 0x20, 0xa0, 0x9d}, true, true, 0, {}, {}, 2, true, {}, 3},
      {"key index", {0x90, 0x10, 0x1f, 0x9d}, true, true, 0, {}, {}, {}, false, 31, 3},
      {"all fields",
       {0x90, 0xf0, 0xff, 0xff, 0x01, 0x5a, 0x9d},
       true,
       true,
       0,
       0x7fff,
       1,
       1,
       false,
       26,
       6},
      {"empty", {}, false},
      {"X without its byte", {0x90}, false},
      {"I without picture id", {0x90, 0x80}, false},
      {"M without second byte", {0x90, 0x80, 0x80}, false},
      {"L without byte", {0x90, 0x40}, false},
      {"T without byte", {0x90, 0x20}, false},
      {"descriptor with no payload", {0x90, 0x80, 0x05}, false},
  };
  for (const auto& c : cases) {
    const auto d = parse_vp8_descriptor(c.bytes);
    // Stops the test on a mismatch, since the row's other fields would mean nothing.
    ASSERT_EQ(d.has_value(), c.ok) << c.name;
    if (!d) {
      continue;
    }
    EXPECT_EQ(d->start, c.start) << c.name;
    EXPECT_EQ(d->partition, c.pid) << c.name;
    EXPECT_EQ(d->picture_id, c.picture_id) << c.name;
    EXPECT_EQ(d->tl0_pic_idx, c.tl0) << c.name;
    EXPECT_EQ(d->tid, c.tid) << c.name;
    EXPECT_EQ(d->layer_sync, c.y) << c.name;
    EXPECT_EQ(d->key_idx, c.key_idx) << c.name;
    EXPECT_EQ(d->size, c.size) << c.name;
  }
}

TEST(Vp8, FrameStartsOnlyAtPartitionZeroStart) {
  Bytes out;
  EXPECT_EQ(vp8_append(Bytes{0x90, 0x80, 0x01, 0x9d, 0x01}, out), PacketRole::Head);
  EXPECT_EQ(vp8_append(Bytes{0x00, 0x02}, out), PacketRole::Continuation);
  // 0x11 sets the start bit but names partition 1, which lies inside a frame already begun.
  EXPECT_EQ(vp8_append(Bytes{0x11, 0x03}, out), PacketRole::Continuation) << "S=1 of partition 1";
  EXPECT_EQ(vp8_append(Bytes{0x90}, out), PacketRole::Malformed);
  // Only payload bytes remain: the descriptors of 3, 1 and 1 bytes are gone, and the malformed
  // packet added nothing.
  EXPECT_EQ(out, (Bytes{0x9d, 0x01, 0x02, 0x03}));
}

}  // namespace
}  // namespace transport::rtp
