// The TLS 1.3 server configuration of the control port, from PEM texts.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "control/server.hpp"
#include "keystore/ossl.hpp"
#include "keystore/pem.hpp"

namespace control::server {

namespace ssl = boost::asio::ssl;
namespace ossl = keystore::ossl;

// Gives Error::Kind::Key when no private key can be read from key_pem and Certificate for every
// other failure, including a key that does not belong to the certificate.
std::expected<TlsConfig, Error> tls_config(std::string_view cert_pem, std::string_view key_pem) {
  const auto certificate = [](std::string detail) {
    return std::unexpected(Error{Error::Kind::Certificate, std::move(detail)});
  };
  // OpenSSL's error queue belongs to the thread and outlives single calls; emptying it keeps old
  // entries out of the texts reported below.
  ERR_clear_error();
  auto chain = keystore::pem::certificates(cert_pem);
  if (!chain) {
    return certificate(chain.error().text());
  }
  if (!chain->readable) {
    return certificate(std::move(chain->stop));
  }
  // An encrypted key is passed over: the server never asks for a password.
  auto key = keystore::pem::private_key(key_pem);
  if (!key) {
    return std::unexpected(Error{Error::Kind::Key, key.error().text()});
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // No session tickets are sent, so a client has none to resume with and makes a full handshake on
  // each connection.
  SSL_CTX_set_num_tickets(c, 0);
  if (SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384") != 1) {
    return certificate(ossl::error_text());
  }
  const auto& certificates = chain->certificates;
  if (certificates.empty()) {
    return certificate("no certificate found");
  }
  if (SSL_CTX_use_certificate(c, certificates.front().get()) != 1) {
    return certificate(ossl::error_text());
  }
  // The order in the PEM text matters: the first certificate is the server's own, the others are
  // sent after it as listed. add1 takes its own reference, so `chain` still releases its own.
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, certificates[i].get()) != 1) {
      return certificate(ossl::error_text());
    }
  }
  if (SSL_CTX_use_PrivateKey(c, key->get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return certificate(ossl::error_text());
  }
  return TlsConfig(std::move(ctx));
}

}  // namespace control::server
