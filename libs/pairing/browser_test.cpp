/*
 * Checks which SDP lines yield a fingerprint entry and in what form, and that the MAC and the
 * session binding react to what they are computed from. No fixed MAC values are compared, only
 * equality and difference between results, so these tests would not notice a change of the label
 * or the field order that altered all results alike.
 */
#include "pairing/browser.hpp"

#include <gtest/gtest.h>

namespace pairing::browser {
namespace {

using Entries = std::vector<std::string>;

TEST(DtlsFingerprints, LinesThatCountAndLinesThatDont) {
  struct Case {
    const char* name;
    std::string sdp;
    Entries want;
  };
  // Both line endings are covered, as is a last line without one. The prefix is matched with its
  // case, after trimming, while name and value are normalised. White space includes the Unicode
  // blanks U+3000, U+00A0 and U+2003. Case mapping touches ASCII letters only: the two bytes of
  // "é" stay as they are while the "z" after them becomes "Z".
  const std::vector<Case> cases = {
      {"case is normalised", "a=fingerprint:SHA-256 ab:cd\r\n", {"sha-256 AB:CD"}},
      {"repeated in two media sections",
       "v=0\r\nm=audio 9 x 111\r\na=fingerprint:sha-256 AB:CD\r\n"
       "m=video 9 x 96\r\na=fingerprint:sha-256 AB:CD\r\n",
       {"sha-256 AB:CD"}},
      {"same value in two cases",
       "a=fingerprint:sha-256 ab:cd\na=fingerprint:SHA-256 AB:CD\n",
       {"sha-256 AB:CD"}},
      {"two values keep their order",
       "a=fingerprint:sha-512 EE:FF\na=fingerprint:sha-256 11:22\na=fingerprint:sha-512 ee:ff\n",
       {"sha-512 EE:FF", "sha-256 11:22"}},
      {"blanks around and after the colon",
       "  \ta=fingerprint:  sha-256 \t AB:CD  \r\n",
       {"sha-256 AB:CD"}},
      {"unicode blanks trim and split",
       "\u3000a=fingerprint:sha-256\u00a0AB:CD\u2003\n",
       {"sha-256 AB:CD"}},
      {"capital A doesn't count", "A=fingerprint:sha-256 AB:CD\n", {}},
      {"name without value", "a=fingerprint:sha-256\n", {}},
      {"third token", "a=fingerprint:sha-256 AB:CD extra\n", {}},
      {"prefix alone", "a=fingerprint:\n", {}},
      {"LF ends and a last line without one", "v=0\na=fingerprint:sha-1 01:02", {"sha-1 01:02"}},
      {"non-ASCII bytes kept as they are",
       "a=fingerprint:ShA-\xc3\xa9 \xc3\xa9z\n",
       {"sha-\xc3\xa9 \xc3\xa9Z"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dtls_fingerprints(c.sdp), c.want) << c.name;
  }
}

// Bytes counting up from 0xa0, so no two positions hold the same value.
const Key kKey = [] {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  return k;
}();

TEST(SdpMac, AbsentWithoutAUsableFingerprint) {
  // The fingerprint line has a name but no value, so it yields no entry, and neither direction
  // gets a MAC.
  const std::string sdp = "v=0\r\na=fingerprint:sha-256\r\na=setup:actpass\r\n";
  EXPECT_FALSE(sdp_mac(kKey, true, sdp, "s").has_value());
  EXPECT_FALSE(sdp_mac(kKey, false, sdp, "s").has_value());
}

TEST(SdpMac, EveryInputChangesTheValue) {
  const std::string sdp = "a=fingerprint:sha-256 AB:CD\r\n";
  const auto base = sdp_mac(kKey, false, sdp, "session-1");
  ASSERT_TRUE(base.has_value());
  // Other letter case and a bare LF normalise to the same entry, so the MAC must be equal.
  EXPECT_EQ(sdp_mac(kKey, false, "a=fingerprint:SHA-256 ab:cd\n", "session-1"), base);

  Key other_key = kKey;
  other_key[31] ^= 1;
  // Each row differs from the base call in one input: direction, context, one bit of the key, the
  // fingerprint value, and an additional fingerprint.
  const std::optional<Key> different[] = {
      sdp_mac(kKey, true, sdp, "session-1"),
      sdp_mac(kKey, false, sdp, "session-2"),
      sdp_mac(other_key, false, sdp, "session-1"),
      sdp_mac(kKey, false, "a=fingerprint:sha-256 AB:CE\r\n", "session-1"),
      sdp_mac(kKey, false, sdp + "a=fingerprint:sha-1 01\r\n", "session-1"),
  };
  for (const auto& mac : different) {
    // Needed before the dereference, and it keeps an absent MAC from passing as a different one.
    ASSERT_TRUE(mac.has_value());
    EXPECT_NE(*mac, *base);
  }
}

TEST(Binding, StableAndSensitiveToEveryCharacter) {
  EXPECT_EQ(binding("gw-session-0001"), binding("gw-session-0001"));
  EXPECT_NE(binding("gw-session-0001"), binding("gw-session-0002"));
  EXPECT_NE(binding("gw-session-0001"), binding("Gw-session-0001"));
  // The id is used as given: an empty one still has a binding, and a blank isn't trimmed away.
  EXPECT_NE(binding(""), binding(" "));
}

}  // namespace
}  // namespace pairing::browser
