#include "transport/rtc/srtp.hpp"

#include <openssl/ssl.h>
#include <srtp2/srtp.h>

#include <arpa/inet.h>

#include <fmt/format.h>
#include <algorithm>
#include <mutex>

namespace transport::rtc {
namespace {

srtp_err_status_t init_status = srtp_err_status_ok;
std::once_flag init_flag;

std::expected<void, std::string> init_once() {
  init_crypto();
  const auto status = init_status;
  if (status != srtp_err_status_ok) {
    return std::unexpected(fmt::format("SRTP init failed ({})", int(status)));
  }
  return {};
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void set_crypto(srtp_policy_t& p, SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::Aes128CmSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
      break;
    case SrtpProfile::AeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
      break;
    case SrtpProfile::AeadAes256Gcm:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&p.rtp);
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&p.rtcp);
      break;
  }
}

std::expected<srtp_t, std::string> make(SrtpProfile profile, std::vector<std::uint8_t> key,
                                        bool inbound) {
  srtp_policy_t p{};
  set_crypto(p, profile);
  p.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  p.key = key.data();
  // Room for late retransmissions and reordering.
  p.window_size = 1024;
  p.allow_repeat_tx = inbound ? 0 : 1;
  p.next = nullptr;
  srtp_t s = nullptr;
  auto status = srtp_create(&s, &p);
  if (status != srtp_err_status_ok) {
    return std::unexpected(fmt::format("SRTP session failed ({})", int(status)));
  }
  return s;
}

}  // namespace

void init_crypto() {
  std::call_once(init_flag, [] {
    OPENSSL_init_ssl(0, nullptr);
    init_status = srtp_init();
  });
}

std::expected<std::unique_ptr<Srtp>, std::string> Srtp::create(const SrtpKeys& keys,
                                                               bool local_is_server) {
  if (auto r = init_once(); !r) {
    return std::unexpected(r.error());
  }
  std::unique_ptr<Srtp> s(new Srtp);
  if (keys.profile == SrtpProfile::Aes128CmSha1_80) {
    auto in = SrtpCm::create(local_is_server ? keys.client : keys.server, kMaxStreams);
    if (!in) {
      return std::unexpected(in.error());
    }
    auto out = SrtpCm::create(local_is_server ? keys.server : keys.client, kMaxStreams);
    if (!out) {
      return std::unexpected(out.error());
    }
    s->cm_in_ = std::move(*in);
    s->cm_out_ = std::move(*out);
    return s;
  }
  auto in = make(keys.profile, local_is_server ? keys.client : keys.server, true);
  if (!in) {
    return std::unexpected(in.error());
  }
  s->inbound_ = *in;
  auto out = make(keys.profile, local_is_server ? keys.server : keys.client, false);
  if (!out) {
    return std::unexpected(out.error());
  }
  s->outbound_ = *out;
  return s;
}

Srtp::~Srtp() {
  if (inbound_) {
    srtp_dealloc(static_cast<srtp_t>(inbound_));
  }
  if (outbound_) {
    srtp_dealloc(static_cast<srtp_t>(outbound_));
  }
}

std::optional<std::size_t> Srtp::unprotect_rtp(std::span<std::uint8_t> packet) {
  if (packet.size() < 12 || packet.size() > 65535) {
    return std::nullopt;
  }
  if (cm_in_) {
    return cm_in_->unprotect_rtp(packet);
  }
  const std::uint32_t ssrc = be32(packet.data() + 8);
  int len = int(packet.size());
  if (srtp_unprotect(static_cast<srtp_t>(inbound_), packet.data(), &len) != srtp_err_status_ok) {
    return std::nullopt;
  }
  used(ssrc);
  return std::size_t(len);
}

std::optional<std::size_t> Srtp::unprotect_rtcp(std::span<std::uint8_t> packet) {
  if (packet.size() < 8 || packet.size() > 65535) {
    return std::nullopt;
  }
  if (cm_in_) {
    return cm_in_->unprotect_rtcp(packet);
  }
  const std::uint32_t ssrc = be32(packet.data() + 4);
  int len = int(packet.size());
  if (srtp_unprotect_rtcp(static_cast<srtp_t>(inbound_), packet.data(), &len) !=
      srtp_err_status_ok) {
    return std::nullopt;
  }
  used(ssrc);
  return std::size_t(len);
}

std::optional<std::vector<std::uint8_t>> Srtp::protect_rtcp(std::span<const std::uint8_t> plain) {
  if (plain.size() < 8 || plain.size() > 60000) {
    return std::nullopt;
  }
  if (cm_out_) {
    return cm_out_->protect_rtcp(plain);
  }
  std::vector<std::uint8_t> buf(plain.size() + SRTP_MAX_TRAILER_LEN + 4);
  std::copy(plain.begin(), plain.end(), buf.begin());
  int len = int(plain.size());
  if (srtp_protect_rtcp(static_cast<srtp_t>(outbound_), buf.data(), &len) != srtp_err_status_ok) {
    return std::nullopt;
  }
  buf.resize(std::size_t(len));
  return buf;
}

std::optional<std::vector<std::uint8_t>> Srtp::protect_rtp(std::span<const std::uint8_t> plain) {
  if (plain.size() < 12 || plain.size() > 60000) {
    return std::nullopt;
  }
  if (cm_out_) {
    return cm_out_->protect_rtp(plain);
  }
  std::vector<std::uint8_t> buf(plain.size() + SRTP_MAX_TRAILER_LEN + 4);
  std::copy(plain.begin(), plain.end(), buf.begin());
  int len = int(plain.size());
  if (srtp_protect(static_cast<srtp_t>(outbound_), buf.data(), &len) != srtp_err_status_ok) {
    return std::nullopt;
  }
  buf.resize(std::size_t(len));
  return buf;
}

bool Srtp::has_stream(std::uint32_t ssrc) const {
  if (cm_in_) {
    return cm_in_->has_stream(ssrc);
  }
  std::uint32_t roc = 0;
  return srtp_get_stream_roc(static_cast<srtp_t>(inbound_), ssrc, &roc) == srtp_err_status_ok;
}

void Srtp::used(std::uint32_t ssrc) {
  ++uses_;
  for (auto& [known, last] : streams_) {
    if (known == ssrc) {
      last = uses_;
      return;
    }
  }
  streams_.emplace_back(ssrc, uses_);
  if (streams_.size() <= kMaxStreams) {
    return;
  }
  auto oldest = std::min_element(streams_.begin(), streams_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  srtp_remove_stream(static_cast<srtp_t>(inbound_), htonl(oldest->first));
  streams_.erase(oldest);
}

}  // namespace transport::rtc
