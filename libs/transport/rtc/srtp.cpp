/*
 * Encrypts and decrypts SRTP and SRTCP for one peer, with a separate context and key for each
 * direction. Srtp checks packet sizes, which the contexts rely on, and forwards to in_ or out_;
 * make() picks SrtpCm for the AES-CM profile and LibSrtp for the AEAD ones. Library setup runs
 * once per process, before the first context is made. LibSrtp takes no lock, so calls on one
 * object must not overlap.
 */
#include "transport/rtc/srtp.hpp"

#include <openssl/ssl.h>
#include <srtp2/srtp.h>

#include <arpa/inet.h>

#include <fmt/format.h>
#include <algorithm>
#include <mutex>

namespace transport::rtc {
namespace {

// Written only inside call_once and read after it has returned, which orders the two across
// threads without an atomic. A failed init is not retried: later calls report the same status.
srtp_err_status_t init_status = srtp_err_status_ok;
std::once_flag init_flag;

std::expected<void, Error> init_once() {
  init_crypto();
  const auto status = init_status;
  if (status != srtp_err_status_ok) {
    return std::unexpected(
        Error{Error::Kind::Crypto, fmt::format("SRTP init failed ({})", int(status))});
  }
  return {};
}

// Reads network byte order, so 00 00 01 02 gives 258. The casts come before the shifts because a
// byte promoted to int could be shifted into the sign bit.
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

// The AEAD profiles on libsrtp2, one direction.
class LibSrtp final : public SrtpContext {
 public:
  // libsrtp takes the key length from the policy, not from the vector, so key must hold master key
  // and salt back to back: 28 bytes for AES-128-GCM, 44 for AES-256-GCM.
  static std::expected<std::unique_ptr<LibSrtp>, Error> create(SrtpProfile profile,
                                                               std::vector<std::uint8_t> key,
                                                               bool inbound) {
    srtp_policy_t p{};
    set_crypto(p, profile);
    // A wildcard policy: libsrtp sets up a stream from it when a new SSRC first appears, so SSRCs
    // need not be known in advance.
    p.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    p.key = key.data();
    // Room for late retransmissions and reordering.
    p.window_size = 1024;
    // Without this, libsrtp refuses to protect a sequence number it has already sent. A repeat
    // must carry identical bytes, because the GCM nonce is derived from SSRC, rollover counter and
    // sequence number.
    p.allow_repeat_tx = inbound ? 0 : 1;
    p.next = nullptr;
    std::unique_ptr<LibSrtp> s(new LibSrtp);
    auto status = srtp_create(&s->session_, &p);
    if (status != srtp_err_status_ok) {
      s->session_ = nullptr;
      return std::unexpected(
          Error{Error::Kind::Crypto, fmt::format("SRTP session failed ({})", int(status))});
    }
    return s;
  }
  ~LibSrtp() override {
    if (session_) {
      srtp_dealloc(session_);
    }
  }

  // Decrypts in place and returns the shorter plaintext length: 116 bytes with a 16-byte tag give
  // 100. The SSRC is at offset 8 of the RTP header. used() runs only after authentication
  // succeeds, so a bad packet cannot displace a live stream.
  std::optional<std::size_t> unprotect_rtp(std::span<std::uint8_t> packet) override {
    const std::uint32_t ssrc = be32(packet.data() + 8);
    int len = int(packet.size());
    if (srtp_unprotect(session_, packet.data(), &len) != srtp_err_status_ok) {
      return std::nullopt;
    }
    used(ssrc);
    return std::size_t(len);
  }
  // In RTCP the sender's SSRC is at offset 4. It shares the list in used() with RTP, as libsrtp
  // keeps one stream per SSRC for both.
  std::optional<std::size_t> unprotect_rtcp(std::span<std::uint8_t> packet) override {
    const std::uint32_t ssrc = be32(packet.data() + 4);
    int len = int(packet.size());
    if (srtp_unprotect_rtcp(session_, packet.data(), &len) != srtp_err_status_ok) {
      return std::nullopt;
    }
    used(ssrc);
    return std::size_t(len);
  }
  std::optional<std::vector<std::uint8_t>> protect_rtp(
      std::span<const std::uint8_t> plain) override {
    return seal(plain, srtp_protect);
  }
  std::optional<std::vector<std::uint8_t>> protect_rtcp(
      std::span<const std::uint8_t> plain) override {
    return seal(plain, srtp_protect_rtcp);
  }
  bool has_stream(std::uint32_t ssrc) const override {
    std::uint32_t roc = 0;
    return srtp_get_stream_roc(session_, ssrc, &roc) == srtp_err_status_ok;
  }

 private:
  LibSrtp() = default;

  template <class Protect>
  std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plain,
                                                Protect protect) {
    // libsrtp appends the tag in place, so the copy needs spare room; the extra 4 bytes are for
    // the index word that SRTCP adds. The resize below trims what was not used.
    std::vector<std::uint8_t> buf(plain.size() + SRTP_MAX_TRAILER_LEN + 4);
    std::copy(plain.begin(), plain.end(), buf.begin());
    int len = int(plain.size());
    if (protect(session_, buf.data(), &len) != srtp_err_status_ok) {
      return std::nullopt;
    }
    buf.resize(std::size_t(len));
    return buf;
  }

  // libsrtp keeps state for every sender SSRC without a limit and looks it up
  // linearly: the least recently used one goes past Srtp::kMaxStreams.
  void used(std::uint32_t ssrc) {
    ++uses_;
    for (auto& [known, last] : streams_) {
      if (known == ssrc) {
        last = uses_;
        return;
      }
    }
    streams_.emplace_back(ssrc, uses_);
    if (streams_.size() <= Srtp::kMaxStreams) {
      return;
    }
    // The entry just added has the highest use count, so the minimum is an older one.
    auto oldest =
        std::min_element(streams_.begin(), streams_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    // srtp_remove_stream wants the SSRC in network order, while srtp_get_stream_roc in has_stream
    // takes host order. If the removed sender returns, its stream starts afresh with rollover
    // counter zero.
    srtp_remove_stream(session_, htonl(oldest->first));
    streams_.erase(oldest);
  }

  srtp_t session_ = nullptr;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> streams_;  // SSRC, last use
  std::uint64_t uses_ = 0;
};

std::expected<std::unique_ptr<SrtpContext>, Error> make(SrtpProfile profile,
                                                        const std::vector<std::uint8_t>& key,
                                                        bool inbound) {
  // The common profile on our own code: Debian's libsrtp2 is built on NSS, slow per packet.
  if (profile == SrtpProfile::Aes128CmSha1_80) {
    return SrtpCm::create(key, Srtp::kMaxStreams);
  }
  return LibSrtp::create(profile, key, inbound);
}

}  // namespace

void init_crypto() {
  std::call_once(init_flag, [] {
    OPENSSL_init_ssl(0, nullptr);
    init_status = srtp_init();
  });
}

// Each side encrypts with its own key, so a local server decrypts with the client's key and
// encrypts with the server's. Swapped keys would make packets fail authentication.
std::expected<std::unique_ptr<Srtp>, Error> Srtp::create(const SrtpKeys& keys,
                                                         bool local_is_server) {
  if (auto r = init_once(); !r) {
    return std::unexpected(r.error());
  }
  std::unique_ptr<Srtp> s(new Srtp);
  auto in = make(keys.profile, local_is_server ? keys.client : keys.server, true);
  if (!in) {
    return std::unexpected(in.error());
  }
  auto out = make(keys.profile, local_is_server ? keys.server : keys.client, false);
  if (!out) {
    return std::unexpected(out.error());
  }
  s->in_ = std::move(*in);
  s->out_ = std::move(*out);
  return s;
}

// 12 bytes is the fixed RTP header, which also covers the SSRC read at offset 8; the upper bound
// keeps the length well within int.
std::optional<std::size_t> Srtp::unprotect_rtp(std::span<std::uint8_t> packet) {
  if (packet.size() < 12 || packet.size() > 65535) {
    return std::nullopt;
  }
  return in_->unprotect_rtp(packet);
}

std::optional<std::size_t> Srtp::unprotect_rtcp(std::span<std::uint8_t> packet) {
  if (packet.size() < 8 || packet.size() > 65535) {
    return std::nullopt;
  }
  return in_->unprotect_rtcp(packet);
}

// 8 bytes cover the RTCP header and sender SSRC. The 60000 limit leaves room for the trailer below
// 65535.
std::optional<std::vector<std::uint8_t>> Srtp::protect_rtcp(std::span<const std::uint8_t> plain) {
  if (plain.size() < 8 || plain.size() > 60000) {
    return std::nullopt;
  }
  return out_->protect_rtcp(plain);
}

std::optional<std::vector<std::uint8_t>> Srtp::protect_rtp(std::span<const std::uint8_t> plain) {
  if (plain.size() < 12 || plain.size() > 60000) {
    return std::nullopt;
  }
  return out_->protect_rtp(plain);
}

}  // namespace transport::rtc
