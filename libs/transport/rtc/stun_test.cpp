/*
 * Tests the STUN codec and the ICE-lite agent that answers its requests. The codec is held against
 * a published sample, its own output and damaged copies of a good message. The agent gets parsed
 * requests and explicit times instead of a clock, so consent expiry is checked to the second
 * without waiting.
 */
#include "transport/rtc/stun.hpp"

#include <gtest/gtest.h>

#include "transport/rtc/ice.hpp"

namespace transport::rtc {
namespace {

const std::array<std::uint8_t, 12> kTid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(Stun, Rfc5769SampleRequestVerifies) {
  // RFC 5769 2.1: sample request, password "VOgYmcXo6WrTqBz/QlBxDz".
  const std::uint8_t sample[] = {
      0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
      0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e,
      0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24,
      0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1,
      0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68,
      0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c,
      0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5,
      0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
  auto m = stun::parse(sample);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, stun::kBindingRequest);
  // The sample pads this 9-byte name with three spaces. They must stay out of the username, yet
  // they are part of what the HMAC covers.
  EXPECT_EQ(m->username, "evtj:h6vY");
  EXPECT_EQ(m->priority, 0x6e0001ffu);
  EXPECT_TRUE(stun::integrity_ok(*m, "VOgYmcXo6WrTqBz/QlBxDz"));
  // Differs from the right password only in the case of the last letter.
  EXPECT_FALSE(stun::integrity_ok(*m, "VOkJxbRl1RmTxUk/WvJxBT"));
}

TEST(Stun, ResponseCarriesMappedAddressIntegrityAndFingerprint) {
  // One address of each family: the IPv6 one also runs the transaction id through the mask, which
  // IPv4 never reaches.
  for (auto addr : {SocketAddr{IpAddr::v4(192, 0, 2, 1), 32853},
                    SocketAddr{*IpAddr::parse("2001:db8::1"), 4000}}) {
    auto bytes = stun::binding_success(kTid, addr, "pw");
    auto m = stun::parse(bytes);  // checks the fingerprint too
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, stun::kBindingSuccess);
    EXPECT_EQ(m->transaction, kTid);
    EXPECT_TRUE(stun::integrity_ok(*m, "pw"));
    EXPECT_EQ(stun::mapped_address(*m), addr);
  }
}

TEST(Stun, MalformedMessagesAreRefused) {
  auto good = stun::binding_request(kTid, "a:b", "pw", true);
  ASSERT_TRUE(stun::parse(good));
  // Each case changes one thing in a good message: a single byte is overwritten, or the message is
  // cut. The good one is 72 bytes with length 52, so the length case makes it 53; offset 22 is the
  // high byte of the first attribute's length.
  struct Case {
    const char* what;
    std::size_t at;
    int value;  // -1 truncates at `at`
  } cases[] = {
      {"short", 19, -1},
      {"top bits", 0, 0x40},
      {"cookie", 4, 0x22},
      {"length not a multiple of 4", 3, int(good[3]) + 1},
      {"length past end", 2, 0x10},
      {"attribute length past end", 22, 0x7f},
      {"fingerprint mismatch", good.size() - 1, good.back() ^ 1},
  };
  for (auto& c : cases) {
    auto bad = good;
    if (c.value < 0) {
      bad.resize(c.at);
    } else {
      bad[c.at] = std::uint8_t(c.value);
    }
    EXPECT_FALSE(stun::parse(bad)) << c.what;
  }
}

// The walk ends with the offset equal to the message size, so the value pointer is one past the
// end and must not be read.
TEST(Stun, ZeroLengthAttributeMayEndTheMessage) {
  // A request whose last attribute is an empty USE-CANDIDATE, no integrity.
  const std::uint8_t bytes[] = {0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xa4, 0x42,
                                1,    2,    3,    4,    5,    6,    7,    8,
                                9,    10,   11,   12,   0x00, 0x25, 0x00, 0x00};
  auto m = stun::parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->use_candidate);
  // A message without MESSAGE-INTEGRITY fails the check whatever the key is.
  EXPECT_FALSE(stun::integrity_ok(*m, "pw"));
  EXPECT_FALSE(stun::mapped_address(*m));
}

TEST(IceLite, AnswersOnlyAuthenticatedRequestsForUs) {
  using namespace std::chrono_literals;
  IceLite ice("ourU", "ourpassword", "theirs");
  const SocketAddr from{IpAddr::v4(127, 0, 0, 1), 5000};
  const base::Instant t0{};
  struct Case {
    const char* what;
    // The username is the receiver's ufrag, a colon, then the sender's; the key is the receiver's
    // password.
    std::string username, key;
  } refused[] = {
      {"wrong password", "ourU:theirs", "guess"},
      {"wrong remote ufrag", "ourU:other", "ourpassword"},
      {"wrong local ufrag", "xxxx:theirs", "ourpassword"},
  };
  for (auto& c : refused) {
    auto req = stun::binding_request(kTid, c.username, c.key, true);
    EXPECT_FALSE(ice.handle(*stun::parse(req), from, t0)) << c.what;
  }
  // Refused requests must leave no trace, although each of them asked for nomination.
  EXPECT_EQ(ice.state(), IceState::New);
  EXPECT_FALSE(ice.destination());

  // Without USE-CANDIDATE the address is validated but not yet selected, so the agent stops at
  // Checking.
  auto check = stun::binding_request(kTid, "ourU:theirs", "ourpassword", false);
  auto resp = ice.handle(*stun::parse(check), from, t0);
  ASSERT_TRUE(resp);
  EXPECT_TRUE(stun::integrity_ok(*stun::parse(*resp), "ourpassword"));
  EXPECT_EQ(ice.state(), IceState::Checking);
  EXPECT_TRUE(ice.validated(from));

  auto nominate = stun::binding_request(kTid, "ourU:theirs", "ourpassword", true);
  ASSERT_TRUE(ice.handle(*stun::parse(nominate), from, t0 + 1s));
  EXPECT_EQ(ice.state(), IceState::Connected);
  // The last request came at 1 s and consent lasts 30 s from there.
  EXPECT_EQ(ice.next_timeout(), t0 + 31s);

  // Consent lapses without requests, and comes back with the next one.
  ice.handle_timeout(t0 + 30s);
  EXPECT_EQ(ice.state(), IceState::Connected);
  // The deadline itself counts as expired; one second earlier the state still held.
  ice.handle_timeout(t0 + 31s);
  EXPECT_EQ(ice.state(), IceState::Disconnected);
  // A plain check is enough here, because the earlier nomination still stands.
  ASSERT_TRUE(ice.handle(*stun::parse(check), from, t0 + 40s));
  EXPECT_EQ(ice.state(), IceState::Connected);
  EXPECT_EQ(ice.take_changes(),
            (std::vector<IceState>{IceState::Checking, IceState::Connected, IceState::Disconnected,
                                   IceState::Connected}));
}

TEST(IceLite, AuthenticatedMediaFromTheSelectedAddressKeepsConsent) {
  using namespace std::chrono_literals;
  IceLite ice("ourU", "ourpassword", "theirs");
  const SocketAddr selected{IpAddr::v4(127, 0, 0, 1), 5000}, other{IpAddr::v4(127, 0, 0, 1), 6000};
  const base::Instant t0{};
  ice.heard_from(selected, t0);
  EXPECT_EQ(ice.state(), IceState::New) << "media before any check proves nothing";
  auto nominate = stun::binding_request(kTid, "ourU:theirs", "ourpassword", true);
  ASSERT_TRUE(ice.handle(*stun::parse(nominate), selected, t0));
  // The second nomination moves the destination to the other address. The plain check that follows
  // from the first address must not move it back.
  ASSERT_TRUE(ice.handle(*stun::parse(nominate), other, t0));
  auto check = stun::binding_request(kTid, "ourU:theirs", "ourpassword", false);
  ASSERT_TRUE(ice.handle(*stun::parse(check), selected, t0));
  EXPECT_EQ(ice.destination(), other) << "the latest nomination selects";
  // Empties the list, so the comparison at the end sees only later transitions.
  ice.take_changes();

  // No more checks: a minute of media from the selected address.
  for (auto t = t0; t <= t0 + 60s; t += 100ms) {
    ice.heard_from(other, t);
    ice.handle_timeout(t);
  }
  EXPECT_EQ(ice.state(), IceState::Connected);
  // Media last arrived at 60 s, and 30 s of consent follow.
  EXPECT_EQ(ice.next_timeout(), t0 + 90s);
  // Media from another address does not count.
  ice.heard_from(selected, t0 + 80s);
  ice.handle_timeout(t0 + 90s);
  EXPECT_EQ(ice.state(), IceState::Disconnected);
  ice.heard_from(other, t0 + 95s);
  EXPECT_EQ(ice.state(), IceState::Connected) << "media coming back reconnects";
  EXPECT_EQ(ice.take_changes(),
            (std::vector<IceState>{IceState::Disconnected, IceState::Connected}));
}

}  // namespace
}  // namespace transport::rtc
