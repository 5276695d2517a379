#pragma once
// STUN (RFC 8489) as far as an ICE-lite answerer needs it: reading binding
// requests and writing authenticated binding responses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/rtc/addr.hpp"

namespace transport::rtc::stun {

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

struct Message {
  std::uint16_t type = 0;
  std::array<std::uint8_t, 12> transaction{};
  std::optional<std::string_view> username;  // points into the parsed bytes
  bool use_candidate = false;
  std::optional<std::uint32_t> priority;
  // Offset of the MESSAGE-INTEGRITY attribute header, when present.
  std::optional<std::size_t> integrity_at;
  std::span<const std::uint8_t> bytes;
};

// A well-formed message (header, cookie, attribute layout, and a FINGERPRINT
// that matches when present), or nothing.
std::optional<Message> parse(std::span<const std::uint8_t> bytes);

// True when the message carries MESSAGE-INTEGRITY computed with `key`.
bool integrity_ok(const Message& m, std::string_view key);

// Binding success response with XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY under
// `key` and FINGERPRINT.
std::vector<std::uint8_t> binding_success(const std::array<std::uint8_t, 12>& transaction,
                                          const SocketAddr& mapped, std::string_view key);

// Binding request as a controlling peer sends it (used by tests and tools).
std::vector<std::uint8_t> binding_request(const std::array<std::uint8_t, 12>& transaction,
                                          std::string_view username, std::string_view key,
                                          bool use_candidate);

// XOR-MAPPED-ADDRESS of a response, when present.
std::optional<SocketAddr> mapped_address(const Message& m);

std::uint32_t crc32(std::span<const std::uint8_t> bytes);

}  // namespace transport::rtc::stun
