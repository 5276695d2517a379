// AES-128-CM-HMAC-SHA1-80 through Srtp, checked against libsrtp2 as an
// independent implementation.
#include <srtp2/srtp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "transport/rtc/srtp.hpp"
#include "transport/rtp/testing/rtp.hpp"

namespace transport::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks Srtp against libsrtp2 by sealing packets with one and opening them with the other, and by
// comparing the sealed bytes. Fixed master keys and packet builders make the input repeatable, and
// helpers open a copy, so one sealed packet can be presented again as a replay. Sessions keep
// their rollover and replay state between calls, so the order of cases and steps within a test is
// part of what it checks.
Bytes master(std::uint8_t seed) {
  Bytes k(SrtpCm::kMasterLength);
  for (std::size_t i = 0; i < k.size(); ++i) {
    k[i] = std::uint8_t(seed + i * 29);
  }
  return k;
}

// Two different keys, so a mix-up of the client and server halves fails to authenticate.
const SrtpKeys kKeys{SrtpProfile::Aes128CmSha1_80, master(3), master(101)};

// libsrtp2 with one master key, one direction.
class Libsrtp {
 public:
  Libsrtp(Bytes key, bool inbound, bool rtcp_encrypted = true) : key_(std::move(key)) {
    // libsrtp has to be initialised before a session is created, and a test may build this wrapper
    // before its first Srtp.
    init_crypto();
    srtp_policy_t p{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    if (rtcp_encrypted) {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
    } else {
      // Still authenticated, but sent with the encryption flag clear.
      srtp_crypto_policy_set_null_cipher_hmac_sha1_80(&p.rtcp);
    }
    // A wildcard policy, so a test can bring in new SSRCs without registering them.
    p.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    p.key = key_.data();
    // The same size as SrtpCm::kWindow.
    p.window_size = 1024;
    EXPECT_EQ(srtp_create(&s_, &p), srtp_err_status_ok);
  }
  ~Libsrtp() { srtp_dealloc(s_); }

  Bytes protect(Bytes b, bool rtcp = false) {
    int len = int(b.size());
    // libsrtp writes its trailer behind the packet in the same buffer; the room has to exist
    // first, and is then cut to the length it reports.
    b.resize(b.size() + SRTP_MAX_TRAILER_LEN);
    EXPECT_EQ(rtcp ? srtp_protect_rtcp(s_, b.data(), &len) : srtp_protect(s_, b.data(), &len),
              srtp_err_status_ok);
    b.resize(std::size_t(len));
    return b;
  }
  std::optional<Bytes> unprotect(Bytes b, bool rtcp = false) {
    int len = int(b.size());
    if ((rtcp ? srtp_unprotect_rtcp(s_, b.data(), &len) : srtp_unprotect(s_, b.data(), &len)) !=
        srtp_err_status_ok) {
      return std::nullopt;
    }
    b.resize(std::size_t(len));
    return b;
  }

 private:
  Bytes key_;
  srtp_t s_ = nullptr;
};

// CSRCs, extension words and padding as asked, for the cipher to step over;
// the payload changes with the sequence number.
Bytes rtp(std::uint16_t seq, std::uint32_t ssrc = 0x11223344, std::size_t payload = 20,
          std::uint8_t csrcs = 0, std::uint16_t ext_words = 0, std::uint8_t padding = 0) {
  // Name lookup before :: passes over functions, so this means the namespace although the
  // enclosing function is also called rtp.
  rtp::testing::Rtp r{.seq = seq, .ts = 0x00010203, .ssrc = ssrc, .padding = padding};
  for (std::uint32_t i = 0; i < csrcs; ++i) {
    r.csrcs.push_back(0xC0C1C2C3 + 0x04040404 * i);
  }
  for (int i = 0; i < 4 * ext_words; ++i) {
    r.raw_ext.push_back(std::uint8_t(0x10 + i));
  }
  for (std::size_t i = 0; i < payload; ++i) {
    // Sequence number 1 starts its payload at 7 and number 2 at 14, so opening the wrong packet
    // shows in a comparison.
    r.payload.push_back(std::uint8_t(seq * 7 + i));
  }
  return rtp::testing::build(r);
}

// A sender report followed by an SDES item: a compound packet.
Bytes rtcp(std::uint32_t ssrc = 0x11223344) {
  const std::uint8_t a = std::uint8_t(ssrc >> 24), b = std::uint8_t(ssrc >> 16),
                     c = std::uint8_t(ssrc >> 8), d = std::uint8_t(ssrc);
  // RTCP lengths count 32-bit words less one: 6 gives a 28-byte report and 2 a 12-byte SDES
  // packet, 40 bytes together.
  return {0x80, 200, 0, 6, a, b, c, d, 1,    2,   3, 4, 5, 6, 7, 8, 9, 10, 11,  12,
          0,    0,   0, 5, 0, 0, 1, 0, 0x81, 202, 0, 2, a, b, c, d, 1, 2,  'a', 'b'};
}

std::optional<Bytes> open_rtp(Srtp& s, Bytes b) {
  // Decrypts inside the by-value copy, so the caller's sealed bytes stay usable.
  auto n = s.unprotect_rtp(b);
  if (!n) {
    return std::nullopt;
  }
  b.resize(*n);
  return b;
}

std::optional<Bytes> open_rtcp(Srtp& s, Bytes b) {
  auto n = s.unprotect_rtcp(b);
  if (!n) {
    return std::nullopt;
  }
  b.resize(*n);
  return b;
}

// Our sender and libsrtp's under the same key produce the same bytes, and
// each side opens what the other sealed.
TEST(SrtpCm, RtpMatchesLibsrtpBothWays) {
  struct Case {
    const char* name;
    Bytes plain;
  };
  const Case cases[] = {
      {"plain header", rtp(1)},
      {"header only", rtp(2, 0x11223344, 0)},
      {"csrcs", rtp(3, 0x11223344, 33, 3)},
      {"extension", rtp(4, 0x11223344, 17, 0, 2)},
      {"csrcs, extension, padding", rtp(5, 0x11223344, 9, 2, 1, 7)},
      {"1200 bytes", rtp(6, 0x11223344, 1188)},
      {"second sender", rtp(40000, 0x99887766, 31)},
  };
  // Both receivers take the client key: the Srtp that acts as server opens what the client sends.
  Libsrtp their_tx(kKeys.client, false), their_rx(kKeys.client, true);
  auto our_tx = *Srtp::create(kKeys, false);
  auto our_rx = *Srtp::create(kKeys, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes theirs = their_tx.protect(c.plain);
    const auto ours = our_tx->protect_rtp(c.plain);
    ASSERT_TRUE(ours);
    // Counter mode and HMAC use no random input, so equal keys and indices must give identical
    // bytes.
    EXPECT_EQ(*ours, theirs);
    EXPECT_EQ(open_rtp(*our_rx, theirs), c.plain);
    EXPECT_EQ(their_rx.unprotect(*ours), c.plain);
  }
}

TEST(SrtpCm, RtcpMatchesLibsrtpBothWays) {
  Libsrtp their_tx(kKeys.server, false), their_rx(kKeys.server, true);
  auto our_tx = *Srtp::create(kKeys, true);
  auto our_rx = *Srtp::create(kKeys, false);
  const Bytes plain = rtcp();
  std::vector<Bytes> ours, theirs;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto sealed = our_tx->protect_rtcp(plain);
    ASSERT_TRUE(sealed);
    // 40 plain bytes, 4 for the index word and 10 for the tag make 54.
    ASSERT_EQ(sealed->size(), plain.size() + 4 + SrtpCm::kTagLength);
    const std::uint8_t* trailer = sealed->data() + plain.size();
    EXPECT_EQ(trailer[0], 0x80) << "encrypted, index counted from zero";
    EXPECT_EQ(trailer[3], i);
    EXPECT_EQ(their_rx.unprotect(*sealed, true), plain);
    ours.push_back(*sealed);
    theirs.push_back(their_tx.protect(plain, true));
    EXPECT_EQ(open_rtcp(*our_rx, theirs.back()), plain);
  }
  // libsrtp counts its index from one: same index, same bytes.
  EXPECT_EQ(ours[1], theirs[0]);
  // Both carry index 2. Our first packet, index 0, and their third, index 3, have no counterpart
  // to compare.
  EXPECT_EQ(ours[2], theirs[1]);
}

TEST(SrtpCm, OpensSrtcpSentWithoutEncryption) {
  Libsrtp their_tx(kKeys.client, false, false);
  auto our_rx = *Srtp::create(kKeys, true);
  const Bytes plain = rtcp();
  const Bytes sealed = their_tx.protect(plain, true);
  ASSERT_EQ(sealed[plain.size()] & 0x80, 0) << "E flag clear";
  EXPECT_EQ(open_rtcp(*our_rx, sealed), plain);
  EXPECT_FALSE(open_rtcp(*our_rx, sealed)) << "replay";
}

TEST(SrtpCm, RefusesEveryFlippedBit) {
  Libsrtp their_tx(kKeys.client, false);
  auto our_rx = *Srtp::create(kKeys, true);
  for (const bool is_rtcp : {false, true}) {
    SCOPED_TRACE(is_rtcp ? "rtcp" : "rtp");
    const Bytes plain = is_rtcp ? rtcp() : rtp(77, 0x11223344, 16, 1, 1);
    const Bytes sealed = their_tx.protect(plain, is_rtcp);
    // Covers the header, body, index word and tag alike. For RTCP that is 54 bytes, so 432 altered
    // packets.
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
      Bytes bad = sealed;
      bad[bit / 8] ^= std::uint8_t(1 << (bit % 8));
      EXPECT_FALSE(is_rtcp ? open_rtcp(*our_rx, bad) : open_rtp(*our_rx, bad)) << "bit " << bit;
    }
    // Had the flip of the top sequence bit, 77 to 32845, moved the window, number 77 would now be
    // 32768 behind and refused.
    EXPECT_EQ(is_rtcp ? open_rtcp(*our_rx, sealed) : open_rtp(*our_rx, sealed), plain)
        << "refused packets leave no trace";
  }
  // A flipped SSRC never authenticated, so it holds no state.
  for (int bit = 0; bit < 32; ++bit) {
    EXPECT_FALSE(our_rx->has_stream(0x11223344u ^ (1u << bit)));
  }
  EXPECT_TRUE(our_rx->has_stream(0x11223344u));
}

TEST(SrtpCm, RefusesReplaysAndPacketsOlderThanTheWindow) {
  Libsrtp their_tx(kKeys.client, false);
  auto our_rx = *Srtp::create(kKeys, true);
  std::vector<Bytes> sealed;
  for (std::uint16_t seq = 0; seq <= 1200; ++seq) {
    sealed.push_back(their_tx.protect(rtp(seq)));
  }
  // The jump from 11 to 1100 passes a whole window and clears it. Then 76 is 1024 behind and
  // refused while 77 is just inside; after 1200 the same edge lies between 176 and 177.
  const struct {
    std::uint16_t seq;
    bool accepted;
  } steps[] = {
      {10, true},   {11, true},    {11, false}, {1100, true}, {90, true},   {90, false},
      {76, false},  {77, true},    {77, false}, {1099, true}, {1101, true}, {12, false},
      {1200, true}, {1100, false}, {177, true}, {176, false},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(open_rtp(*our_rx, sealed[s.seq]).has_value(), s.accepted) << "seq " << s.seq;
  }

  // A second sender session with another SSRC, so these reports meet a replay window of their own.
  Libsrtp their_rtcp(kKeys.client, false);
  std::vector<Bytes> reports;
  for (int i = 0; i < 3; ++i) {
    reports.push_back(their_rtcp.protect(rtcp(0x5555), true));
  }
  // libsrtp numbers the reports from 1, so this order presents index 2 before index 1: late but
  // unseen is accepted, and each repeat is refused.
  for (const auto& [i, accepted] : std::vector<std::pair<int, bool>>{
           {1, true}, {0, true}, {1, false}, {2, true}, {0, false}, {2, false}}) {
    EXPECT_EQ(open_rtcp(*our_rx, reports[std::size_t(i)]).has_value(), accepted) << "report " << i;
  }
}

TEST(SrtpCm, FollowsTheRolloverAcrossTheSequenceWrap) {
  Libsrtp their_tx(kKeys.client, false);
  auto our_tx = *Srtp::create(kKeys, false);
  auto our_rx = *Srtp::create(kKeys, true);
  std::vector<std::pair<std::uint16_t, Bytes>> sealed;
  // The 16-bit counter wraps by itself, giving 65528 to 65535 and then 0 to 7, 16 packets in
  // sending order.
  for (std::uint16_t seq = 65528; seq != 8; ++seq) {
    const Bytes plain = rtp(seq);
    sealed.emplace_back(seq, their_tx.protect(plain));
    // From number 0 on the rollover counter is 1. It enters both the keystream and the tag, so a
    // missed wrap would change the bytes.
    EXPECT_EQ(our_tx->protect_rtp(plain), sealed.back().second) << "seq " << seq;
  }
  auto at = [&](std::uint16_t seq) {
    for (auto& [s, b] : sealed) {
      if (s == seq) {
        return b;
      }
    }
    return Bytes{};
  };
  // Number 0 after 65533 moves to rollover 1; 65535, 65530 and 65531 then arrive late and must be
  // placed back in rollover 0. The repeated 65535 and 0 check that the window spans the wrap.
  const struct {
    std::uint16_t seq;
    bool accepted;
  } steps[] = {
      {65528, true}, {65529, true},  {65533, true}, {0, true}, {1, true}, {65535, true},
      {65530, true}, {65535, false}, {0, false},    {3, true}, {2, true}, {65531, true},
  };
  for (const auto& s : steps) {
    const auto opened = open_rtp(*our_rx, at(s.seq));
    EXPECT_EQ(opened.has_value(), s.accepted) << "seq " << s.seq;
    // EXPECT_EQ does not stop the test, so an unexpected refusal must not be dereferenced here.
    if (s.accepted && opened) {
      EXPECT_EQ(*opened, rtp(s.seq));
    }
  }
}

TEST(SrtpCm, RefusesTruncatedAndLyingPackets) {
  Libsrtp their_tx(kKeys.client, false);
  auto our_rx = *Srtp::create(kKeys, true);
  for (const bool is_rtcp : {false, true}) {
    const Bytes sealed = their_tx.protect(is_rtcp ? rtcp() : rtp(5, 0x11223344, 12, 2, 2), is_rtcp);
    // Below 22 bytes the length check refuses; beyond that, the last 10 bytes of the cut are taken
    // for a tag and do not match.
    for (std::size_t n = 0; n < sealed.size(); ++n) {
      // Exactly sized, so reading past the end shows under ASan.
      Bytes cut(sealed.begin(), sealed.begin() + std::ptrdiff_t(n));
      EXPECT_FALSE(is_rtcp ? our_rx->unprotect_rtcp(cut) : our_rx->unprotect_rtp(cut))
          << (is_rtcp ? "rtcp " : "rtp ") << n << " bytes";
    }
  }
  Bytes many_csrcs = rtp(9, 0x11223344, 40);
  // 15 CSRCs claim a header of 12 + 60 = 72 bytes in a packet of 52.
  many_csrcs[0] |= 0x0f;
  Bytes long_extension = rtp(9, 0x11223344, 40, 0, 1);
  // Without CSRCs the extension length is at bytes 14 and 15; 65535 words would put the payload at
  // byte 262156.
  long_extension[14] = 0xff;
  long_extension[15] = 0xff;
  for (const Bytes& lying : {many_csrcs, long_extension}) {
    EXPECT_FALSE(open_rtp(*our_rx, lying));
    auto our_tx = *Srtp::create(kKeys, false);
    // Sealing has no tag to reject, so this refusal comes from the header length check alone.
    EXPECT_FALSE(our_tx->protect_rtp(lying));
  }
}

}  // namespace
}  // namespace transport::rtc
