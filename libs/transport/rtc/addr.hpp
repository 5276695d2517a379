#pragma once
// IP and socket addresses as plain values, independent of the socket API so the
// connection logic stays free of I/O.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace transport::rtc {

struct IpAddr {
  bool v6 = false;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Dotted IPv4 or IPv6 text; nothing else (no zone, no brackets).
  static std::optional<IpAddr> parse(std::string_view text);
  std::string to_string() const;
  bool unspecified() const;
  // ::ffff:a.b.c.d as a.b.c.d; any other address unchanged.
  IpAddr unmapped() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
  // Fills `out` and returns the length to pass to the socket call.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, unsigned len);
  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace transport::rtc
