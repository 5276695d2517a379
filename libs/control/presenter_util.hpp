#pragma once
// Small pieces the presenter core's files share: address text, whole seconds,
// audit fields and the farewell rule.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/server.hpp"

namespace control::server {

inline std::string text(const IpAddress& ip) { return ip.to_string(); }

inline protocol::Hex hex(const Key& k) {
  return protocol::Hex{std::vector<std::uint8_t>(k.begin(), k.end())};
}

// Whole seconds, rounded up.
inline std::uint64_t ceil_secs(base::Duration d) {
  using namespace std::chrono;
  if (d <= base::Duration::zero()) {
    return 0;
  }
  const auto s = duration_cast<seconds>(d);
  return static_cast<std::uint64_t>(s.count()) + (s < d ? 1 : 0);
}

// Whole seconds, rounded down; 0 for a negative span.
inline std::uint64_t whole_secs(base::Duration d) {
  if (d <= base::Duration::zero()) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The presenter's kind as the no-common-codec text names it.
inline std::string_view device_word(protocol::ClientKind k) {
  switch (k) {
    case protocol::ClientKind::Desktop:
      return "computer";
    case protocol::ClientKind::Mobile:
      return "device";
    case protocol::ClientKind::Browser:
      return "browser";
  }
  return "computer";
}

// Whether the presenter gets a Bye after this end.
inline bool says_goodbye(session::End e) {
  switch (e) {
    case session::End::PairingTimeout:
    case session::End::HeartbeatLost:
    case session::End::NotSharing:
    case session::End::ProtocolError:
    case session::End::EndedByRoom:
      return true;
    default:
      return false;
  }
}

// The audit fields that name a presenter connection: "conn" and "ip".
inline json::Value conn_ip_fields(std::uint64_t conn, const IpAddress& ip) {
  json::Value out = json::Value::object();
  out.add("conn", json::Value::number(conn));
  out.add("ip", json::Value::string(text(plain(ip))));
  return out;
}

}  // namespace control::server
