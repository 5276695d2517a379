/*
 * Runs DTLS 1.2 through OpenSSL without a socket, as server or client, over in-memory datagram
 * queues. Input enters by handle_datagram, and advance then drives the handshake, checks the
 * peer's certificate against the given fingerprints, exports the SRTP keys and reads application
 * records. Nothing is sent from here, so the caller must drain poll_datagram after creating a
 * client, feeding input, handling a timeout or writing. The first failure is kept and stops
 * further input, timers and writes.
 */
#include "transport/rtc/dtls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstring>

#include "keystore/ossl.hpp"

namespace transport::rtc {

// One vector per datagram, which keeps datagram boundaries intact. DtlsServer owns this and the
// BIO holds only a raw pointer to it.
struct DtlsBuffers {
  std::deque<std::vector<std::uint8_t>> in, out;
};

namespace {

namespace ossl = keystore::ossl;

// A BIO that hands OpenSSL one whole datagram per read and records each write
// as one datagram.
int bio_write(BIO* b, const char* data, int len) {
  auto* io = static_cast<DtlsBuffers*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len < 0) {
    return -1;
  }
  // The oldest goes: a lost flight is one DTLS retransmits anyway.
  if (io->out.size() >= DtlsServer::kMaxQueued) {
    io->out.pop_front();
  }
  io->out.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                       reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

int bio_read(BIO* b, char* data, int len) {
  auto* io = static_cast<DtlsBuffers*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // The retry flag turns this -1 into SSL_ERROR_WANT_READ, which advance takes as waiting for more
  // input. Without it, an empty queue would look like a broken connection.
  if (io->in.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  auto d = std::move(io->in.front());
  io->in.pop_front();
  // Whatever does not fit in len is lost with the datagram, as with a read from a UDP socket.
  const int n = std::min<int>(len, int(d.size()));
  if (n > 0) {
    std::memcpy(data, d.data(), std::size_t(n));
  }
  return n;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* io = static_cast<DtlsBuffers*>(BIO_get_data(b));
  switch (cmd) {
    // OpenSSL flushes after a handshake flight and fails the handshake if that does not succeed,
    // though there is nothing to flush here.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_PENDING:
      return io && !io->in.empty() ? long(io->in.front().size()) : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return DtlsServer::kMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 28;  // IPv4 + UDP
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses to read or write a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* datagram_method() {
  // Built once, on first use, and shared by all connections for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mirravane datagram");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// Names match exactly, in lower case. Any other name gives null, which certificate_matches passes
// over.
const EVP_MD* digest_named(std::string_view name) {
  if (name == "sha-1") {
    return EVP_sha1();
  }
  if (name == "sha-224") {
    return EVP_sha224();
  }
  if (name == "sha-256") {
    return EVP_sha256();
  }
  if (name == "sha-384") {
    return EVP_sha384();
  }
  if (name == "sha-512") {
    return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

Certificate::~Certificate() {
  // Both calls accept null, so a certificate that generate gave up on halfway is freed here too.
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

std::expected<std::shared_ptr<const Certificate>, Error> Certificate::generate(
    const base::RandomFill& random) {
  std::shared_ptr<Certificate> c(new Certificate);
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) {
    return std::unexpected(
        Error{Error::Kind::Crypto, "DTLS certificate key: " + ossl::error_text()});
  }
  c->x509_ = X509_new();
  X509* x = c->x509_;
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(x, 2);
  const auto serial = base::random_value<std::uint64_t>(random);
  if (!serial) {
    return std::unexpected(
        Error{Error::Kind::Crypto, "DTLS certificate serial: no random numbers"});
  }
  // 63 random bits: positive and well inside RFC 5280's 20 octets.
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), *serial >> 1) != 1) {
    return std::unexpected(
        Error{Error::Kind::Crypto, "DTLS certificate serial: " + ossl::error_text()});
  }
  // Valid from a day ago, for a peer whose clock runs behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, c->key_);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("mirravane"), -1, -1, 0);
  // Issuer equal to subject, signed with its own key: a self-signed certificate.
  X509_set_issuer_name(x, name);
  // Signing comes after all fields are set, and the fingerprint after signing, because the digest
  // covers the whole encoded certificate with its signature.
  if (X509_sign(x, c->key_, EVP_sha256()) == 0) {
    return std::unexpected(Error{Error::Kind::Crypto, "DTLS certificate: " + ossl::error_text()});
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(x, EVP_sha256(), md, &len);
  c->fingerprint_ = sdp::hex_fingerprint(std::vector<std::uint8_t>(md, md + len));
  return c;
}

// One matching fingerprint is enough. A null certificate, an empty list or a list of unknown
// algorithms gives false.
bool certificate_matches(X509* cert, const std::vector<sdp::Fingerprint>& fingerprints) {
  if (!cert) {
    return false;
  }
  for (auto& fp : fingerprints) {
    const EVP_MD* md = digest_named(fp.algorithm);
    if (!md) {
      continue;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (X509_digest(cert, md, out, &len) != 1) {
      continue;
    }
    // The length is compared first so that CRYPTO_memcmp never reads past the end of a shorter
    // fingerprint value.
    if (len == fp.value.size() && CRYPTO_memcmp(out, fp.value.data(), len) == 0) {
      return true;
    }
  }
  return false;
}

// Replaces chain verification: a WebRTC peer's certificate is self-signed and
// is trusted only through the fingerprint of its offer.
int dtls_verify(void* store_ctx, void* arg) {
  auto* self = static_cast<DtlsServer*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(static_cast<X509_STORE_CTX*>(store_ctx));
  if (certificate_matches(cert, self->remote_)) {
    return 1;
  }
  // advance looks for this code to tell a fingerprint mismatch from other handshake failures.
  X509_STORE_CTX_set_error(static_cast<X509_STORE_CTX*>(store_ctx), X509_V_ERR_CERT_REJECTED);
  return 0;
}

std::expected<std::unique_ptr<DtlsServer>, Error> DtlsServer::create(
    std::shared_ptr<const Certificate> cert, std::vector<sdp::Fingerprint> remote,
    bool role_client) {
  // Owned from the start, so each early return below frees what was built so far through the
  // destructor.
  std::unique_ptr<DtlsServer> d(new DtlsServer);
  d->cert_ = std::move(cert);
  d->remote_ = std::move(remote);
  d->io_ = std::make_unique<DtlsBuffers>();
  d->ctx_ = SSL_CTX_new(role_client ? DTLS_client_method() : DTLS_server_method());
  if (!d->ctx_) {
    return std::unexpected(Error{Error::Kind::Dtls, "DTLS: " + ossl::error_text()});
  }
  SSL_CTX* ctx = d->ctx_;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  // One handshake per session with a fresh certificate: nothing to resume or renegotiate.
  // The BIO has no socket to ask, so the MTU is set by hand below.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU);
  if (SSL_CTX_use_certificate(ctx, d->cert_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, d->cert_->key()) != 1) {
    return std::unexpected(Error{Error::Kind::Dtls, "DTLS: " + ossl::error_text()});
  }
  // Returns 0 on success. The AEAD profiles (RFC 7714) first, then the one every peer has.
  if (SSL_CTX_set_tlsext_use_srtp(
          ctx, "SRTP_AEAD_AES_256_GCM:SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
    return std::unexpected(Error{Error::Kind::Dtls, "DTLS use_srtp: " + ossl::error_text()});
  }
  // In the server role, the second flag rejects a client that sends no certificate. Without it
  // such a client would never reach the fingerprint check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(
      ctx, [](X509_STORE_CTX* s, void* arg) { return dtls_verify(s, arg); }, d.get());
  d->ssl_ = SSL_new(ctx);
  if (!d->ssl_) {
    return std::unexpected(Error{Error::Kind::Dtls, "DTLS: " + ossl::error_text()});
  }
  BIO* bio = BIO_new(datagram_method());
  // The pointer is borrowed: io_ must live as long as the BIO.
  BIO_set_data(bio, d->io_.get());
  // The SSL object takes over the BIO. Passing the same one for reading and writing uses up a
  // single reference, so it must not be freed separately.
  SSL_set_bio(d->ssl_, bio, bio);
  SSL_set_mtu(d->ssl_, kMtu);
  // The link MTU includes the IP and UDP headers, so the 28 bytes reported by bio_ctrl come off
  // it.
  DTLS_set_link_mtu(d->ssl_, kMtu);
  // A client speaks first, so its opening flight is queued right away. A server waits for the
  // peer's first datagram.
  if (role_client) {
    SSL_set_connect_state(d->ssl_);
    d->advance();
  } else {
    SSL_set_accept_state(d->ssl_);
  }
  return d;
}

DtlsServer::~DtlsServer() {
  // This also frees the BIO. io_ is still alive here, since members are destroyed after the
  // destructor body.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void DtlsServer::fail(std::string why) {
  // Later errors often follow from the first, so only the first is kept.
  if (!failure_) {
    failure_ = Error{Error::Kind::Dtls, std::move(why)};
  }
}

// True means that at least one application record was read. False is not an error: a handshake
// datagram gives it too, as does input refused after a failure, after closing or with a full
// queue.
bool DtlsServer::handle_datagram(std::span<const std::uint8_t> bytes) {
  if (failure_ || closed_) {
    return false;
  }
  if (bytes.empty() || io_->in.size() >= kMaxQueued) {
    return false;
  }
  io_->in.emplace_back(bytes.begin(), bytes.end());
  const std::uint64_t before = records_read_;
  advance();
  return records_read_ != before;
}

void DtlsServer::advance() {
  // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier OpenSSL
  // call could turn a plain wait for input into a failure.
  ERR_clear_error();
  if (!connected_) {
    int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        io_->in.clear();
        return;
      }
      if (SSL_get_verify_result(ssl_) == X509_V_ERR_CERT_REJECTED) {
        fail("DTLS: the sender's certificate does not match the fingerprint of its offer");
      } else {
        fail("DTLS handshake: " + ossl::error_text());
      }
      return;
    }
    // Set before the checks below, each of which calls fail on a problem. keys_ is filled only
    // after they all pass, and control then goes on to read records that arrived along with the
    // end of the handshake.
    connected_ = true;
    // Belt and braces: the verify callback already checked this.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (!certificate_matches(peer, remote_)) {
      fail("DTLS: the sender's certificate does not match the fingerprint of its offer");
      return;
    }
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
    if (!profile) {
      fail("DTLS: the sender agreed no SRTP profile");
      return;
    }
    // Sizes in bytes for the AES-CM profile; the AEAD cases below override what differs.
    std::size_t key = 16, salt = 14;
    SrtpProfile p;
    switch (profile->id) {
      case SRTP_AES128_CM_SHA1_80:
        p = SrtpProfile::Aes128CmSha1_80;
        break;
      case SRTP_AEAD_AES_128_GCM:
        p = SrtpProfile::AeadAes128Gcm, salt = 12;
        break;
      case SRTP_AEAD_AES_256_GCM:
        p = SrtpProfile::AeadAes256Gcm, key = 32, salt = 12;
        break;
      default:
        fail("DTLS: unexpected SRTP profile");
        return;
    }
    // For the AES-CM profile this is 2 * (16 + 14) = 60 bytes: client key 0-15, server key 16-31,
    // client salt 32-45, server salt 46-59. AES-256-GCM needs 2 * (32 + 12) = 88.
    std::vector<std::uint8_t> m(2 * (key + salt));
    static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
    // The label goes in without its terminating zero, since both ends must use the same bytes to
    // derive the same keys.
    if (SSL_export_keying_material(ssl_, m.data(), m.size(), kLabel, sizeof kLabel - 1, nullptr, 0,
                                   0) != 1) {
      fail("DTLS: keying material export failed");
      return;
    }
    // Layout (RFC 5764 section 4.2): client key | server key | client salt | server salt.
    SrtpKeys k{p, {}, {}};
    // Each side's vector holds its key followed by its salt. Client and server are the DTLS roles,
    // so which one is ours depends on role_client.
    k.client.insert(k.client.end(), m.begin(), m.begin() + std::ptrdiff_t(key));
    k.client.insert(k.client.end(), m.begin() + std::ptrdiff_t(2 * key),
                    m.begin() + std::ptrdiff_t(2 * key + salt));
    k.server.insert(k.server.end(), m.begin() + std::ptrdiff_t(key),
                    m.begin() + std::ptrdiff_t(2 * key));
    k.server.insert(k.server.end(), m.begin() + std::ptrdiff_t(2 * key + salt), m.end());
    keys_ = std::move(k);
  }
  // Connected: every record left in the input is application data.
  auto& buf = read_buf_;
  if (buf.empty()) {
    buf.resize(65536);  // as large as any UDP datagram, so no record is cut
  }
  // One datagram can carry several records, so the queue may be empty while OpenSSL still holds
  // data to read.
  while (!io_->in.empty() || SSL_pending(ssl_) > 0) {
    int r = SSL_read(ssl_, buf.data(), int(buf.size()));
    if (r > 0) {
      // Counted even when the full queue below drops the record, so handle_datagram still reports
      // it.
      ++records_read_;
      if (app_in_.size() < kMaxQueued) {
        app_in_.emplace_back(buf.begin(), buf.begin() + r);
      }
      continue;
    }
    int err = SSL_get_error(ssl_, r);
    // The peer closed the connection in an orderly way, which is kept apart from a failure.
    if (err == SSL_ERROR_ZERO_RETURN) {
      closed_ = true;
    } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // A record that fails to decrypt is dropped by DTLS itself; anything
      // that surfaces here means the connection is unusable.
      fail("DTLS: " + ossl::error_text());
    }
    break;
  }
  // Datagrams left over after a close or a failure are discarded.
  io_->in.clear();
}

void DtlsServer::handle_timeout() {
  if (failure_ || connected_) {
    return;
  }
  // Does nothing before the timer expires. After that it queues the last flight again for
  // poll_datagram, and gives a negative result on an error or after too many tries.
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    fail("DTLS handshake timed out");
  }
}

// Gives the time left from now, not a point in time, and nullopt when no handshake timer is
// running.
std::optional<std::chrono::microseconds> DtlsServer::timeout() const {
  if (failure_ || connected_) {
    return std::nullopt;
  }
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) {
    return std::nullopt;
  }
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

std::optional<std::vector<std::uint8_t>> DtlsServer::poll_datagram() {
  if (io_->out.empty()) {
    return std::nullopt;
  }
  auto d = std::move(io_->out.front());
  io_->out.pop_front();
  return d;
}

std::optional<std::vector<std::uint8_t>> DtlsServer::poll_app_data() {
  if (app_in_.empty()) {
    return std::nullopt;
  }
  auto d = std::move(app_in_.front());
  app_in_.pop_front();
  return d;
}

// The encrypted record lands in the output queue for poll_datagram. A failed write returns false
// without marking the connection as failed.
bool DtlsServer::write(std::span<const std::uint8_t> bytes) {
  if (!connected_ || failure_ || closed_ || bytes.empty()) {
    return false;
  }
  ERR_clear_error();
  return SSL_write(ssl_, bytes.data(), int(bytes.size())) == int(bytes.size());
}

std::optional<SrtpKeys> DtlsServer::take_keys() {
  auto k = std::move(keys_);
  // A moved-from optional still holds a value, so the reset is what makes a second call return
  // nullopt.
  keys_.reset();
  return k;
}

}  // namespace transport::rtc
