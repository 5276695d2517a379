/*
 * Runs a table of literals through address_group and compares the result in text form, so the
 * expected keys show the cleared lower 64 bits, the unwrapped mapped IPv4 address and the lost
 * scope id.
 */
#include "base/address.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AddressGroup, CountsIpv6ByItsSlash64AndMappedIpv4AsIpv4) {
  struct Case {
    const char* in;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
      {"2001:db8:1:2::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
      {"fe80::1%1", "fe80::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::address_group(boost::asio::ip::make_address(c.in)).to_string(), c.key);
  }
}

}  // namespace
