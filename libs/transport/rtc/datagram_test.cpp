/*
 * Runs classify over a table of datagrams, many of them at the edge of a range or a minimum
 * length, and checks that the drop reasons have names.
 */
#include "transport/rtc/datagram.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace transport::rtc {
namespace {

TEST(Classify, SortsByTheFirstByteAsRfc7983Says) {
  const auto check =
      stun::binding_request({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "a:b", "k", true);
  // Pads the given bytes with zeros up to size, so a row spells out only the bytes that decide its
  // outcome.
  auto bytes = [](std::vector<std::uint8_t> head, std::size_t size) {
    head.resize(size, 0);
    return head;
  };
  // An empty kind means the row expects a drop. The default reason lets rows for unknown first
  // bytes leave it out.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::optional<DatagramKind> kind;
    Drop drop = Drop::UnknownKind;
  };
  // Lengths come in pairs around a limit: 12 and 11 bytes for RTP, 8 and 7 for RTCP.
  const std::vector<Case> cases = {
      {"a binding request", check, DatagramKind::Stun},
      {"STUN range, not STUN", bytes({0x00, 0x01}, 40), std::nullopt, Drop::MalformedStun},
      {"STUN range, short", bytes({0x00}, 10), std::nullopt, Drop::MalformedStun},
      {"ZRTP", bytes({16}, 40), std::nullopt},
      {"DTLS handshake", bytes({22, 0xfe, 0xfd}, 40), DatagramKind::Dtls},
      {"DTLS range end", bytes({63}, 1), DatagramKind::Dtls},
      {"TURN channel", bytes({64}, 40), std::nullopt},
      {"RTP", bytes({0x80, 96}, 12), DatagramKind::Rtp},
      {"RTP with marker", bytes({0x80, 0x80 | 96}, 100), DatagramKind::Rtp},
      {"RTP shorter than its header", bytes({0x80, 96}, 11), std::nullopt, Drop::TooShort},
      {"RTCP receiver report", bytes({0x81, 201}, 8), DatagramKind::Rtcp},
      {"RTCP feedback", bytes({0x81, 205}, 12), DatagramKind::Rtcp},
      {"RTCP too short", bytes({0x81, 200}, 7), std::nullopt, Drop::TooShort},
      {"past RTP", bytes({192}, 40), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classify(c.datagram);
    if (!c.kind) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.drop);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->bytes.size(), c.datagram.size());
    // The parsed message must be present for STUN and absent for the other kinds.
    EXPECT_EQ(got->stun.has_value(), *c.kind == DatagramKind::Stun);
  }
}

TEST(Classify, EveryDropReasonHasAName) {
  // The loop ends at kDropReasons, so a new reason is covered only once that count is raised too.
  for (std::size_t i = 0; i < kDropReasons; ++i) {
    EXPECT_NE(drop_name(Drop(i)), "unknown") << i;
  }
}

}  // namespace
}  // namespace transport::rtc
