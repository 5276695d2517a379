/*
 * Asks the system for its interface addresses and answers two questions from them: whether a
 * client is this computer, and which IPv4 addresses it has on the LAN. The functions ending in
 * "among" do the deciding on a list passed in, so they run without a real network; their short
 * counterparts fetch a fresh list on each call. An IPv4 client is carried as an IPv6 address in
 * mapped form, so one comparison routine serves both families.
 */
#include "admin/host.hpp"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace admin {

namespace {

// A mapped address is ten zero bytes, two 0xFF bytes and then the four IPv4 bytes; anything else
// gives none.
std::optional<Ipv4> mapped_v4(const Ipv6& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.data(), prefix, 12) != 0) {
    return std::nullopt;
  }
  return Ipv4{a[12], a[13], a[14], a[15]};
}

}  // namespace

std::optional<std::vector<IfAddress>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  std::vector<IfAddress> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, and reading its family would then dereference
    // null.
    if (i->ifa_addr == nullptr) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      Ipv4 a{};
      std::memcpy(a.data(), &sin->sin_addr, 4);
      out.push_back({a, std::nullopt});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      Ipv6 a{};
      std::memcpy(a.data(), &sin6->sin6_addr, 16);
      out.push_back({std::nullopt, a});
    }
  }
  freeifaddrs(list);
  return out;
}

// Loopback is settled before the list is consulted, so it counts as local even when the system
// couldn't be asked. Without a list, any other client is treated as remote.
bool is_local_among(const Ipv6& client, const std::optional<std::vector<IfAddress>>& interfaces) {
  const auto v4 = mapped_v4(client);
  if (v4 && (*v4)[0] == 127) {
    return true;
  }
  static constexpr Ipv6 loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (!v4 && client == loopback) {
    return true;
  }
  if (!interfaces) {
    return false;
  }
  // A mapped client is compared only with IPv4 entries and any other only with IPv6 ones. An entry
  // lacking that family holds an empty optional, which never equals a value.
  return std::ranges::any_of(*interfaces,
                             [&](const IfAddress& i) { return v4 ? i.v4 == *v4 : i.v6 == client; });
}

bool is_local(const Ipv6& client) { return is_local_among(client, interface_addresses()); }

bool is_local(const Ipv4& client) {
  Ipv6 mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, client[0], client[1], client[2], client[3]};
  return is_local(mapped);
}

std::vector<Ipv4> lan_addresses_among(const std::optional<std::vector<IfAddress>>& interfaces) {
  std::vector<Ipv4> out;
  if (!interfaces) {
    return out;
  }
  for (const auto& i : *interfaces) {
    if (!i.v4) {
      continue;
    }
    const Ipv4& a = *i.v4;
    const bool loopback = a[0] == 127;
    const bool link_local = a[0] == 169 && a[1] == 254;
    const bool any = a == Ipv4{0, 0, 0, 0};
    if (!loopback && !link_local && !any) {
      out.push_back(a);
    }
  }
  std::ranges::sort(out);
  // Only neighboring duplicates are removed by unique, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Ipv4> lan_addresses() { return lan_addresses_among(interface_addresses()); }

std::string to_string(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

}  // namespace admin
