/*
 * Tests the address rules on hand-made interface lists, so the results don't depend on the machine
 * running them. The LAN test feeds in one list and checks what is left; the local-client test runs
 * a table of clients with and without a list. A last test covers how invalid UTF-8 bytes are
 * replaced in text.
 */
#include "admin/host.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace admin {
namespace {

IfAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {Ipv4{a, b, c, d}, std::nullopt};
}

Ipv6 mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

TEST(LanAddresses, KeepsLanIpv4SortedOnceEach) {
  const Ipv6 link6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<IfAddress> list{v4(192, 168, 1, 5),    v4(127, 0, 0, 1), v4(169, 254, 3, 4),
                                    {std::nullopt, link6}, v4(10, 0, 0, 20), v4(0, 0, 0, 0),
                                    v4(192, 168, 1, 5)};
  const auto got = lan_addresses_among(list);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(to_string(got[0]), "10.0.0.20");
  EXPECT_EQ(to_string(got[1]), "192.168.1.5");
  EXPECT_TRUE(lan_addresses_among(std::nullopt).empty());
}

TEST(IsLocal, LoopbackAlwaysAndInterfaceAddressesOfTheSameFamily) {
  const Ipv6 own6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const std::optional<std::vector<IfAddress>> list =
      std::vector<IfAddress>{v4(192, 168, 1, 20), {std::nullopt, own6}};
  const Ipv6 loop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    Ipv6 client;
    bool with_list;
    bool local;
  };
  // The loopback rows run without a list to show they don't need one. The last row uses an address
  // that is local with the list, and expects it to be refused without.
  const Case cases[] = {
      {"127.0.0.5", mapped(127, 0, 0, 5), false, true},
      {"::1", loop6, false, true},
      {"own v4 mapped", mapped(192, 168, 1, 20), true, true},
      {"own v6", own6, true, true},
      {"other host", mapped(192, 168, 1, 21), true, false},
      {"own v4 without a list", mapped(192, 168, 1, 20), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_local_among(c.client, c.with_list ? list : std::nullopt), c.local);
  }
}

// The lone 0xFF byte becomes the three bytes of U+FFFD, while a valid two-byte character is kept.
// The literals are split because a hex escape would otherwise swallow the following "7" or "d" as
// another digit.
TEST(HostName, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(base::lossy_utf8("lobby\xff"
                             "7"),
            "lobby\xEF\xBF\xBD"
            "7");
  EXPECT_EQ(base::lossy_utf8("Raum-S\xC3\xBC"
                             "d"),
            "Raum-S\xC3\xBC"
            "d");
}

}  // namespace
}  // namespace admin
