#include "base/address.hpp"

namespace base {

boost::asio::ip::address address_group(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    return ip;
  }
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  }
  auto bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) {
    bytes[i] = 0;
  }
  // The scope id is dropped too: fe80::1%eth0 and fe80::1%eth1 are one peer's network.
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace base
