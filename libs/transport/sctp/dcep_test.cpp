#include "transport/sctp/dcep.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using transport::sctp::dcep::Open;
using transport::sctp::dcep::Reliability;
using Bytes = std::vector<std::uint8_t>;

TEST(Dcep, ParsesOpenOfEveryChannelKind) {
  struct Case {
    Bytes wire;
    Open want;
  };
  const Case cases[] = {
      // reliable ordered "control", no protocol
      {{0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 7, 0, 0, 'c', 'o', 'n', 't', 'r', 'o', 'l'},
       {false, Reliability::Reliable, 0, 256, "control", ""}},
      // unordered, at most 3 retransmissions, protocol "p"
      {{0x03, 0x81, 0, 0, 0, 0, 0, 3, 0, 1, 0, 1, 'x', 'p'},
       {true, Reliability::Rexmit, 3, 0, "x", "p"}},
      // ordered, timed 1000 ms, empty label
      {{0x03, 0x02, 0, 0, 0, 0, 0x03, 0xe8, 0, 0, 0, 0},
       {false, Reliability::Timed, 1000, 0, "", ""}},
  };
  for (const auto& c : cases) {
    auto got = transport::sctp::dcep::parse_open(c.wire);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(transport::sctp::dcep::build_open(c.want), c.wire);
  }
}

TEST(Dcep, RefusesMalformedOpen) {
  const Bytes cases[] = {
      {},
      {0x03},
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0},                // header one byte short
      {0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},             // an ACK, not an OPEN
      {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},             // unknown channel type
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a', 'b'},   // label runs past the end
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 'a'},  // protocol runs past the end
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff,
       0xff},  // lengths that would overflow 16 bits
  };
  for (const auto& wire : cases) {
    EXPECT_FALSE(transport::sctp::dcep::parse_open(wire).has_value()) << wire.size();
  }
}

TEST(Dcep, RecognisesAck) {
  EXPECT_TRUE(transport::sctp::dcep::is_ack(Bytes{0x02}));
  EXPECT_FALSE(transport::sctp::dcep::is_ack(Bytes{0x03}));
  EXPECT_FALSE(transport::sctp::dcep::is_ack(Bytes{}));
}

}  // namespace
