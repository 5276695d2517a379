#pragma once
// The key under which per-address limits count a peer: an IPv4 address as it
// is, an IPv6 address by its /64 network, since one machine can hold a whole
// /64. An IPv4-mapped IPv6 address counts as its IPv4 address.
#include <boost/asio/ip/address.hpp>

namespace base {

boost::asio::ip::address address_group(const boost::asio::ip::address& ip);

}  // namespace base
