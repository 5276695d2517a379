#pragma once
// One direction of SRTP/SRTCP under one master key: what both back ends (ours
// for AES-CM-HMAC-SHA1-80, libsrtp2 for the AEAD profiles) offer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace transport::rtc {

class SrtpContext {
 public:
  virtual ~SrtpContext() = default;

  // In place; the plain length, or nothing for a packet that is malformed,
  // fails to authenticate or is a replay. Nothing changes for a refused one.
  virtual std::optional<std::size_t> unprotect_rtp(std::span<std::uint8_t> packet) = 0;
  virtual std::optional<std::size_t> unprotect_rtcp(std::span<std::uint8_t> packet) = 0;

  virtual std::optional<std::vector<std::uint8_t>> protect_rtp(
      std::span<const std::uint8_t> plain) = 0;
  virtual std::optional<std::vector<std::uint8_t>> protect_rtcp(
      std::span<const std::uint8_t> plain) = 0;

  // Whether state for this sender SSRC is kept.
  virtual bool has_stream(std::uint32_t ssrc) const = 0;
};

}  // namespace transport::rtc
