#pragma once
// SRTP/SRTCP with AES-128-CM and HMAC-SHA1-80 (RFC 3711), over OpenSSL. One
// object holds one master key, so one direction. Done here rather than in
// libsrtp2 because Debian builds that on NSS, which costs several µs a packet
// in per-packet setup; this path reuses one cipher context and precomputed
// HMAC states and allocates nothing per packet received.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/rtc/error.hpp"
#include "transport/rtc/srtp_context.hpp"

namespace transport::rtc {

class SrtpCm final : public SrtpContext {
 public:
  static constexpr std::size_t kMasterLength = 30;  // 16 key, 14 salt
  static constexpr std::size_t kTagLength = 10;
  static constexpr std::size_t kWindow = 1024;  // replay window, in packets

  // `max_streams`: sender SSRCs with state; past it the least recently used
  // one is dropped.
  static std::expected<std::unique_ptr<SrtpCm>, Error> create(std::span<const std::uint8_t> master,
                                                              std::size_t max_streams);
  ~SrtpCm() override;
  SrtpCm(const SrtpCm&) = delete;
  SrtpCm& operator=(const SrtpCm&) = delete;

  // In place; the plain length, or nothing for a packet that is malformed,
  // fails to authenticate or is a replay. Nothing changes for a refused one.
  std::optional<std::size_t> unprotect_rtp(std::span<std::uint8_t> packet) override;
  std::optional<std::size_t> unprotect_rtcp(std::span<std::uint8_t> packet) override;

  std::optional<std::vector<std::uint8_t>> protect_rtp(
      std::span<const std::uint8_t> plain) override;
  std::optional<std::vector<std::uint8_t>> protect_rtcp(
      std::span<const std::uint8_t> plain) override;

  bool has_stream(std::uint32_t ssrc) const override;

 private:
  struct Keys;

  // Which of the last kWindow indices up to `top` were seen.
  struct Window {
    bool any = false;
    std::uint64_t top = 0;
    std::array<std::uint64_t, kWindow / 64> seen{};
    bool fresh(std::uint64_t index) const;
    void mark(std::uint64_t index);
  };

  struct Stream {
    std::uint32_t ssrc = 0;
    std::uint64_t last_use = 0;
    bool rtp_started = false;
    std::uint32_t roc = 0;      // rollover counter of the highest sequence number
    std::uint16_t highest = 0;  // highest sequence number authenticated
    Window rtp;
    Window rtcp;
    std::uint32_t rtcp_sent = 0;  // next SRTCP index we send
  };

  SrtpCm() = default;
  Stream* find(std::uint32_t ssrc);
  Stream& add(std::uint32_t ssrc);
  static std::optional<std::uint64_t> estimate(const Stream& s, std::uint16_t seq);
  static void advance(Stream& s, std::uint64_t index);

  std::unique_ptr<Keys> rtp_keys_, rtcp_keys_;
  std::vector<Stream> streams_;
  std::size_t max_streams_ = 0;
  std::size_t last_ = 0;  // where the previous lookup hit
  std::uint64_t uses_ = 0;
};

}  // namespace transport::rtc
