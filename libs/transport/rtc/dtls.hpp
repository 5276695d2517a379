#pragma once
// DTLS 1.2 server over OpenSSL with a BIO of ours that keeps datagram
// boundaries in both directions (OpenSSL 3.0 has no datagram memory BIO).
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/system.hpp"
#include "transport/rtc/error.hpp"
#include "transport/rtc/sdp.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace transport::rtc {

// Our self-signed ECDSA P-256 certificate.
class Certificate {
 public:
  // The serial number comes from `random`; the key is OpenSSL's own.
  static std::expected<std::shared_ptr<const Certificate>, Error> generate(
      const base::RandomFill& random = base::os_random);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // "AA:BB:..." of the DER form's SHA-256.
  const std::string& fingerprint_sha256() const { return fingerprint_; }
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }

 private:
  Certificate() = default;
  X509* x509_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string fingerprint_;
};

// True when the certificate's digest matches one of the fingerprints.
bool certificate_matches(X509* cert, const std::vector<sdp::Fingerprint>& fingerprints);

enum class SrtpProfile : std::uint16_t {
  Aes128CmSha1_80 = 0x0001,
  AeadAes128Gcm = 0x0007,
  AeadAes256Gcm = 0x0008
};

struct SrtpKeys {
  SrtpProfile profile;
  std::vector<std::uint8_t> client;  // key then salt, the sender's side
  std::vector<std::uint8_t> server;  // key then salt, ours
};

struct DtlsBuffers;

class DtlsServer {
 public:
  static constexpr int kMtu = 1200;
  static constexpr std::size_t kMaxQueued = 64;

  // `role_client`: true when we take the client role (kept for tests that
  // drive a handshake in memory); the room is always the server.
  static std::expected<std::unique_ptr<DtlsServer>, Error> create(
      std::shared_ptr<const Certificate> cert, std::vector<sdp::Fingerprint> remote,
      bool role_client = false);
  ~DtlsServer();

  // One received datagram; true when it carried a record that passed DTLS's
  // authentication (once the handshake is done).
  bool handle_datagram(std::span<const std::uint8_t> bytes);
  void handle_timeout();
  // Time until OpenSSL wants handle_timeout, while a flight is outstanding.
  std::optional<std::chrono::microseconds> timeout() const;

  std::optional<std::vector<std::uint8_t>> poll_datagram();
  // Decrypted application records, one per record.
  std::optional<std::vector<std::uint8_t>> poll_app_data();
  bool write(std::span<const std::uint8_t> bytes);

  bool connected() const { return connected_; }
  // Set once when the handshake ends with a verified peer.
  std::optional<SrtpKeys> take_keys();
  // A fatal failure (bad handshake, fingerprint mismatch); the session is over.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  DtlsServer() = default;
  void advance();
  void fail(std::string why);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::unique_ptr<DtlsBuffers> io_;
  std::shared_ptr<const Certificate> cert_;
  std::vector<sdp::Fingerprint> remote_;
  bool connected_ = false, closed_ = false;
  std::optional<SrtpKeys> keys_;
  std::optional<Error> failure_;
  std::deque<std::vector<std::uint8_t>> app_in_;
  std::uint64_t records_read_ = 0;
  std::vector<std::uint8_t> read_buf_;

  friend int dtls_verify(void*, void*);
};

}  // namespace transport::rtc
