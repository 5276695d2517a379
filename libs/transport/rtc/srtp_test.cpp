/*
 * Checks, for each SRTP profile listed at the bottom, that a receiver keeps state for a bounded
 * number of SSRCs when one sender keeps making up new ones. A sender and a receiver built from the
 * same keys pass RTP and RTCP to each other, and the receiver is then asked which streams it still
 * knows.
 */
#include "transport/rtc/srtp.hpp"

#include <gtest/gtest.h>

#include "transport/rtp/testing/rtp.hpp"

namespace transport::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes rtp(std::uint32_t ssrc, std::uint16_t seq) {
  return rtp::testing::build({.seq = seq, .ts = 1, .ssrc = ssrc, .payload = {0xAA, 0xBB}});
}

Bytes receiver_report(std::uint32_t ssrc) {
  // Version 2 with no report blocks; the length field counts 32-bit words minus one, so 1 stands
  // for these 8 bytes.
  return {0x80,
          201,
          0,
          1,
          std::uint8_t(ssrc >> 24),
          std::uint8_t(ssrc >> 16),
          std::uint8_t(ssrc >> 8),
          std::uint8_t(ssrc)};
}

class SrtpProfiles : public testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpProfiles, KeepsStateForABoundedNumberOfSenderSsrcs) {
  // Master key plus salt: 16 + 14, 16 + 12 and 32 + 12 bytes.
  const std::size_t length = GetParam() == SrtpProfile::Aes128CmSha1_80 ? 30
                             : GetParam() == SrtpProfile::AeadAes128Gcm ? 28
                                                                        : 44;
  const SrtpKeys keys{GetParam(), Bytes(length, 1), Bytes(length, 2)};
  auto sender = *Srtp::create(keys, false);
  auto receiver = *Srtp::create(keys, true);
  auto deliver = [&](const Bytes& plain, bool rtcp) {
    auto sealed = rtcp ? sender->protect_rtcp(plain) : sender->protect_rtp(plain);
    if (!sealed) {
      return false;
    }
    return (rtcp ? receiver->unprotect_rtcp(*sealed) : receiver->unprotect_rtp(*sealed))
        .has_value();
  };
  const std::uint32_t steady = 1000, early = 7;
  std::uint16_t seq = 1;
  ASSERT_TRUE(deliver(rtp(steady, seq++), false));
  // Sent once and never again, so it should be among the streams dropped.
  ASSERT_TRUE(deliver(rtp(early, 1), false));
  // A sender that invents SSRCs, while its real stream goes on.
  const std::uint32_t invented = 10 * Srtp::kMaxStreams;
  for (std::uint32_t i = 0; i < invented; ++i) {
    ASSERT_TRUE(deliver(i % 2 ? rtp(100000 + i, 1) : receiver_report(100000 + i), i % 2 == 0));
    // Using the steady stream after every eighth invented one keeps it recent while the others
    // age.
    if (i % 8 == 0) {
      ASSERT_TRUE(deliver(rtp(steady, seq++), false));
    }
  }
  std::size_t known = 0;
  for (std::uint32_t i = 0; i < invented; ++i) {
    known += receiver->has_stream(100000 + i);
  }
  // Strictly less, because the steady stream takes up a place too.
  EXPECT_LT(known, Srtp::kMaxStreams);
  EXPECT_FALSE(receiver->has_stream(early));
  EXPECT_TRUE(receiver->has_stream(steady)) << "the stream in use is kept";
  EXPECT_TRUE(deliver(rtp(steady, seq++), false));
}

INSTANTIATE_TEST_SUITE_P(Srtp, SrtpProfiles,
                         testing::Values(SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm,
                                         SrtpProfile::AeadAes256Gcm));

}  // namespace
}  // namespace transport::rtc
