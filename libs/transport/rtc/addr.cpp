/*
 * Converts addresses between text, plain values and the sockaddr structs of the socket API.
 * Address bytes stay in network order everywhere and are copied as they are, while port and
 * flowinfo are held in host order and swapped only in to_sockaddr and from_sockaddr. The v6 flag
 * decides whether 4 or all 16 bytes count. Equality compares the whole array, so IPv4 values must
 * keep their other twelve bytes zero.
 */
#include "transport/rtc/addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <cstring>

namespace transport::rtc {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // 45 is the longest IPv6 text (INET6_ADDRSTRLEN less its terminator).
  if (text.empty() || text.size() > 45) {
    return std::nullopt;
  }
  // inet_pton needs a terminated string and a string_view need not be one. The limit of 45 leaves
  // room for the zero.
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IpAddr ip;
  // A colon is in every IPv6 text and in no dotted IPv4 text, so it picks the family.
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.bytes.data()) != 1) {
      return std::nullopt;
    }
    return ip;
  }
  ip.v6 = true;
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) {
    return std::nullopt;
  }
  return ip;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpAddr::unspecified() const {
  const std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

IpAddr IpAddr::unmapped() const {
  if (!v6) {
    return *this;
  }
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) {
      return *this;
    }
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) {
    return *this;
  }
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string SocketAddr::to_string() const {
  if (ip.v6) {
    return fmt::format("[{}]:{}", ip.to_string(), port);
  }
  return fmt::format("{}:{}", ip.to_string(), port);
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (ip.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&out);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    s6->sin6_flowinfo = htonl(flowinfo);
    s6->sin6_scope_id = scope_id;
    std::memcpy(&s6->sin6_addr, ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&out);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(port);
  std::memcpy(&s4->sin_addr, ip.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, unsigned len) {
  SocketAddr out;
  // A length too short for the claimed family falls through to nullopt.
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in s4;
    std::memcpy(&s4, sa, sizeof s4);
    std::memcpy(out.ip.bytes.data(), &s4.sin_addr, 4);
    out.port = ntohs(s4.sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 s6;
    std::memcpy(&s6, sa, sizeof s6);
    out.ip.v6 = true;
    std::memcpy(out.ip.bytes.data(), &s6.sin6_addr, 16);
    out.port = ntohs(s6.sin6_port);
    out.flowinfo = ntohl(s6.sin6_flowinfo);
    out.scope_id = s6.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

}  // namespace transport::rtc
