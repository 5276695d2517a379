/*
 * Checks the room's side of the pairing in three layers: the ristretto group functions against
 * published vectors, then ServerPake's start and finish, then the constant-size comparison. The
 * ServerPake tests call start for fresh candidates and a secret state, build replies by hand or
 * with the test presenter, and pass them to finish. Since finish consumes the state, a test that
 * tries several replies starts a new pairing for each. Random draws can be counted and made to
 * fail through CountingSource.
 */
#include "pairing/pake.hpp"
#include "base/system.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "pairing/testing/hex.hpp"
#include "pairing/testing/presenter.hpp"

namespace pairing::pake {
namespace {

using testing::from_hex;
using testing::to_hex;

// A wrong length is recorded as a failure but does not stop the test, since a fatal assertion
// cannot be used in a function that returns a value. The copy takes the smaller of the two sizes,
// so short input leaves zeros at the end and long input is cut.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// RFC 9496, appendix A.3: 64 uniform bytes and the element they map to.
TEST(Ristretto, OneWayMapMatchesRfc9496) {
  struct Case {
    std::string_view uniform;
    std::string_view element;
  };
  // Each uniform value is written as two adjacent literals of 32 bytes, which the compiler joins
  // into the 64 that fixed<64> expects.
  const Case cases[] = {
      {"5d1be09e3d0c82fc538112490e35701979d99e06ca3e2b5b54bffe8b4dc772c1"
       "4d98b696a1bbfb5ca32c436cc61c16563790306c79eaca7705668b47dffe5bb6",
       "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"},
      {"f116b34b8f17ceb56e8732a60d913dd10cce47a6d53bee9204be8b44f6678b27"
       "0102a56902e2488c46120e9276cfe54638286b9e4b3cdb470b542d46c2068d38",
       "f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b"},
      {"8422e1bbdaab52938b81fd602effb6f89110e1e57208ad12d9ad767e2e25510c"
       "27140775f9337088b982d83d7fcf0b2fa1edffe51952cbe7365e95c86eaf325c",
       "006ccd2a9e6867e6a2c5cea83d3302cc9de128dd2a9a57dd8ee7b9d7ffe02826"},
      {"ac22415129b61427bf464e17baee8db65940c233b98afce8d17c57beeb7876c2"
       "150d15af1cb1fb824bbd14955f2b57d08d388aab431a391cfc33d5bafb5dbbaf",
       "f8f0c87cf237953c5890aec3998169005dae3eca1fbb04548c635953c817f92a"},
      {"165d697a1ef3d5cf3c38565beefcf88c0f282b8e7dbd28544c483432f1cec767"
       "5debea8ebb4e5fe7d6f6e5db15f15587ac4d4d4a1de7191e0c1ca6664abcc413",
       "ae81e7dedf20a497e10c304a765c1767a42d6e06029758d2d7e8ef7cc4c41179"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(detail::map_to_group(fixed<64>(c.uniform))), c.element) << c.uniform;
  }
}

// RFC 9496, appendix A.1: encodings of 0·B to 5·B.
constexpr std::string_view kMultiples[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
    "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
    "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
    "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
    "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
};

TEST(Ristretto, EncodingsOfMultiplesMatchRfc9496) {
  // Index k of the table holds k times the base point, so entry 1 is the base point itself.
  const auto base = fixed<32>(kMultiples[1]);
  // Starts at 1 because libsodium reports failure when the result is the identity, so a zero
  // scalar would not return 0.
  for (std::uint8_t k = 1; k < 6; ++k) {
    std::array<std::uint8_t, 32> scalar{};
    // Scalars are little-endian, so a small k goes into byte 0: for k = 3 the scalar is 03
    // followed by zeros, and the product must equal kMultiples[3].
    scalar[0] = k;
    std::array<std::uint8_t, 32> point{};
    ASSERT_EQ(crypto_scalarmult_ristretto255(point.data(), scalar.data(), base.data()), 0);
    EXPECT_EQ(to_hex(point), kMultiples[k]) << int{k};
    // Decoding must accept each of these points and give back the same bytes.
    const auto decoded = detail::decode_peer_element(fixed<32>(kMultiples[k]));
    ASSERT_TRUE(decoded.has_value()) << int{k};
    EXPECT_EQ(to_hex(*decoded), kMultiples[k]);
  }
}

TEST(Ristretto, PeerElementRefusesIdentityAndBadEncodings) {
  const std::string_view refused[] = {
      kMultiples[0],  // the identity: valid for libsodium, never for a peer
      // RFC 9496, appendix A.2: non-canonical field encodings, negative
      // field elements, non-square x², negative xy, s = -1.
      "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371",
      "3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (std::string_view hex : refused) {
    EXPECT_FALSE(detail::decode_peer_element(fixed<32>(hex)).has_value()) << hex;
  }
}

// A source that counts its draws and fails from a given draw on.
struct CountingSource {
  // Draws are numbered from 0. With fail_from = 2, draws 0 and 1 succeed and each later one fails;
  // a negative value never fails. The function from source() keeps a pointer to this object, so
  // the object must outlive it.
  int calls = 0;
  int fail_from = -1;
  base::RandomFill source() {
    return [this](std::span<std::uint8_t> out) {
      // Counted before the failure check, so failed draws are included in calls.
      const int n = calls++;
      if (fail_from >= 0 && n >= fail_from) {
        return false;
      }
      return base::os_random(out);
    };
  }
};

const std::vector<std::uint8_t> kBinding(32, 0x5a);

TEST(ServerPake, ErrorTexts) {
  // Compares the complete wording, so a changed message has to be changed here too.
  EXPECT_EQ(text(PakeError::InvalidPacket), "invalid pairing packet");
  EXPECT_EQ(text(PakeError::CandidateCount), "wrong number of pairing candidates");
  EXPECT_EQ(text(PakeError::Random), "random number generator failed");
}

TEST(ServerPake, StartRefusesCodeCountsBeforeDrawing) {
  // The counts just outside the accepted range: the tests below start with one code and with four.
  for (std::size_t n : {std::size_t{0}, std::size_t{5}}) {
    CountingSource counting;
    const std::vector<std::string> codes(n, "123456");
    const auto started = ServerPake::start(codes, kBinding, counting.source());
    ASSERT_FALSE(started.has_value()) << n;
    EXPECT_EQ(started.error(), PakeError::CandidateCount);
    // No draw at all shows that the count is checked before any randomness is used.
    EXPECT_EQ(counting.calls, 0);
  }
}

TEST(ServerPake, StartReportsAFailingSource) {
  // Every draw of two codes: the first sid, the first scalar, the second sid,
  // the second scalar.
  for (int fail_from : {0, 1, 2, 3}) {
    CountingSource counting{.fail_from = fail_from};
    const std::vector<std::string> codes{"123456", "654321"};
    const auto started = ServerPake::start(codes, kBinding, counting.source());
    ASSERT_FALSE(started.has_value()) << fail_from;
    EXPECT_EQ(started.error(), PakeError::Random);
  }
}

TEST(ServerPake, CandidatesAreFreshAndCarryAValidElement) {
  const std::vector<std::string> codes{"123456", "654321", "000000", "999999"};
  auto first = ServerPake::start(codes, kBinding);
  // Uses the same first code and binding as the pairing above, so a difference between the two
  // first candidates can come only from the random draws.
  auto second = ServerPake::start(std::span(codes).first(1), kBinding);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(first->candidates.size(), 4u);
  ASSERT_EQ(second->candidates.size(), 1u);
  EXPECT_NE(first->candidates[0], second->candidates[0]);
  for (const Candidate& c : first->candidates) {
    // A candidate is 48 bytes: a 16-byte sid, then the 32-byte element that is checked here.
    const std::span<const std::uint8_t, 32> element(c.data() + 16, 32);
    EXPECT_TRUE(detail::decode_peer_element(element).has_value());
  }
}

// The packet is 7 times the base point, a valid element that no code led to, and the MAC is 32
// bytes of 0x11. It passes each check of shape, so only the MAC comparison can turn it down.
Reply valid_but_unrelated_reply() {
  std::array<std::uint8_t, 32> scalar{};
  scalar[0] = 7;
  Reply reply{std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(32, 0x11)};
  EXPECT_EQ(crypto_scalarmult_ristretto255_base(reply.packet.data(), scalar.data()), 0);
  return reply;
}

TEST(ServerPake, FinishChecksReplyShapes) {
  const std::vector<std::string> codes{"123456", "654321"};
  const Reply good = valid_but_unrelated_reply();
  Reply short_packet = good;
  short_packet.packet.pop_back();
  Reply long_packet = good;
  long_packet.packet.push_back(0);
  Reply short_mac = good;
  short_mac.mac.pop_back();

  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::expected<bool, PakeError> want;  // true: a match
  };
  // A wrong number of replies or a wrong packet size is an error, even when only the second packet
  // is bad. A MAC of the wrong size is an ordinary no match, the same result as for well-formed
  // but unrelated replies.
  const Case cases[] = {
      {"one reply for two", {good}, std::unexpected(PakeError::CandidateCount)},
      {"three replies for two", {good, good, good}, std::unexpected(PakeError::CandidateCount)},
      {"31-byte packet", {short_packet, good}, std::unexpected(PakeError::InvalidPacket)},
      {"33-byte packet second", {good, long_packet}, std::unexpected(PakeError::InvalidPacket)},
      {"31-byte mac", {short_mac, short_mac}, false},
      {"unrelated points", {good, good}, false},
  };
  for (const Case& c : cases) {
    // A new pairing for each case, because finish uses up the state.
    auto started = ServerPake::start(codes, kBinding);
    ASSERT_TRUE(started.has_value());
    const auto outcome = std::move(started->pake).finish(c.replies);
    ASSERT_EQ(outcome.has_value(), c.want.has_value()) << c.name;
    if (outcome.has_value()) {
      EXPECT_EQ(outcome->has_value(), *c.want) << c.name;
    } else {
      EXPECT_EQ(outcome.error(), c.want.error()) << c.name;
    }
  }
}

TEST(CtEq, OnlyExactly32EqualBytes) {
  Key expected;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Gives 32 different bytes, from 0 up to 31 * 7 = 217, which still fits in a byte.
    expected[i] = static_cast<std::uint8_t>(i * 7);
  }
  std::vector<std::uint8_t> same(expected.begin(), expected.end());
  auto first_differs = same;
  // One flipped bit in the first byte here and one in the last byte below show that the comparison
  // covers both ends.
  first_differs[0] ^= 1;
  auto last_differs = same;
  last_differs[31] ^= 0x80;
  // The first 32 bytes are still equal, so only the length can make this one fail.
  auto longer = same;
  longer.push_back(0);
  const std::vector<std::uint8_t> shorter(same.begin(), same.end() - 1);

  EXPECT_TRUE(ct_eq(expected, same));
  EXPECT_FALSE(ct_eq(expected, first_differs));
  EXPECT_FALSE(ct_eq(expected, last_differs));
  EXPECT_FALSE(ct_eq(expected, longer));
  EXPECT_FALSE(ct_eq(expected, shorter));
  EXPECT_FALSE(ct_eq(expected, {}));
}

// The presenter double that other components' tests pair with: its answer
// matches only the candidate of the code it used, with the same key on both
// sides.
TEST(ServerPake, TheTestPresenterMatchesOnlyItsCode) {
  const std::vector<std::string> codes{"123456", "654321"};
  // right is the index of the candidate answered with 654321, which is codes[1]; the other
  // candidate is answered with the code 1, which the room does not have. So only right = 1 can
  // match, and right = 0 shows that a valid code used on the wrong candidate does not.
  for (std::size_t right = 0; right < 2; ++right) {
    SCOPED_TRACE(right);
    auto started = ServerPake::start(codes, kBinding);
    ASSERT_TRUE(started.has_value());
    std::vector<Reply> replies;
    Key key{};
    for (std::size_t i = 0; i < 2; ++i) {
      const auto a =
          pairing::testing::answer(started->candidates[i], i == right ? "654321" : "1", kBinding);
      replies.push_back(a.reply);
      // Keeps the session key of the answer made with 654321, so it can be compared with the
      // room's key after a match.
      key = i == right ? a.session_key : key;
    }
    const auto match = std::move(started->pake).finish(replies);
    ASSERT_TRUE(match.has_value());
    ASSERT_EQ(match->has_value(), right == 1);
    if (right == 1) {
      EXPECT_EQ((*match)->session_key, key);
    }
  }
}

}  // namespace
}  // namespace pairing::pake
