#pragma once
// SRTP/SRTCP: the sender's key for what arrives, ours for the RTCP we send.
// AES-128-CM-HMAC-SHA1-80 is done by SrtpCm, the AEAD profiles by libsrtp2.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transport/rtc/dtls.hpp"
#include "transport/rtc/srtp_cm.hpp"

namespace transport::rtc {

// OpenSSL and libsrtp set up for the process; later calls do nothing.
void init_crypto();

class Srtp {
 public:
  // `local_is_server`: which half of the keys protects what we send.
  static std::expected<std::unique_ptr<Srtp>, Error> create(const SrtpKeys& keys,
                                                            bool local_is_server = true);

  // In place; the plain packet's length, or nothing when it fails to
  // authenticate or decrypt (or is a replay).
  std::optional<std::size_t> unprotect_rtp(std::span<std::uint8_t> packet);
  std::optional<std::size_t> unprotect_rtcp(std::span<std::uint8_t> packet);

  std::optional<std::vector<std::uint8_t>> protect_rtcp(std::span<const std::uint8_t> plain);
  std::optional<std::vector<std::uint8_t>> protect_rtp(std::span<const std::uint8_t> plain);

  // State is kept for every sender SSRC that authenticated; past this many,
  // the least recently used one is dropped.
  static constexpr std::size_t kMaxStreams = 64;
  // Whether state for this sender SSRC is kept.
  bool has_stream(std::uint32_t ssrc) const { return in_->has_stream(ssrc); }

 private:
  Srtp() = default;

  std::unique_ptr<SrtpContext> in_, out_;
};

}  // namespace transport::rtc
