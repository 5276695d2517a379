#pragma once
// Who this computer is on the network: its host name, its LAN IPv4 addresses,
// and whether a client address is this computer. Nothing is cached.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace admin {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// One interface address as the system lists it.
struct IfAddress {
  std::optional<Ipv4> v4;
  std::optional<Ipv6> v6;
};

// Every interface address, or none when the system can't be asked.
std::optional<std::vector<IfAddress>> interface_addresses();

// True when the client (IPv4 or IPv6; ::ffff:a.b.c.d counts as a.b.c.d) is
// this computer: loopback, or equal to one of its interface addresses.
bool is_local(const Ipv6& client);
bool is_local(const Ipv4& client);
bool is_local_among(const Ipv6& client, const std::optional<std::vector<IfAddress>>& interfaces);

// The LAN IPv4 addresses: no loopback, link-local or 0.0.0.0; sorted, once each.
std::vector<Ipv4> lan_addresses();
std::vector<Ipv4> lan_addresses_among(const std::optional<std::vector<IfAddress>>& interfaces);

// Dotted decimal.
std::string to_string(const Ipv4& a);

}  // namespace admin
