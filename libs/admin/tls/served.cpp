#include "admin/tls/served.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "admin/http/server.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "keystore/ossl.hpp"
#include "keystore/pem.hpp"

namespace admin::tls {

namespace {

namespace ssl = boost::asio::ssl;

namespace ossl = keystore::ossl;
using ossl::X509Ptr;
using PKey = ossl::Pkey;

constexpr std::size_t kMaxPemFile = 1u << 20;
constexpr std::string_view kNotPem = "The certificate file isn't a readable PEM certificate.";
constexpr std::string_view kNoCert =
    "The certificate file has no certificate in it (expected -----BEGIN CERTIFICATE-----).";
constexpr std::string_view kNoKey =
    "The key file has no readable private key in it (expected -----BEGIN PRIVATE KEY----- or "
    "similar; it must not be password-protected).";
constexpr std::string_view kMismatch = "The private key doesn't belong to the certificate.";

Error refused(std::string_view text) { return Error{Error::Kind::Certificate, std::string(text)}; }

Error unusable(std::string reason) { return Error{Error::Kind::UnusablePair, std::move(reason)}; }

std::expected<std::vector<X509Ptr>, Error> chain_of(std::string_view pem) {
  auto chain = keystore::pem::certificates(pem);
  if (!chain) {
    return std::unexpected(unusable(chain.error().text()));
  }
  if (!chain->readable && chain->certificates.empty()) {
    return std::unexpected(refused(kNotPem));
  }
  if (chain->certificates.empty()) {
    return std::unexpected(refused(kNoCert));
  }
  return std::move(chain->certificates);
}

// An unreadable tail after a key does not matter.
std::expected<PKey, Error> key_of(std::string_view pem) {
  auto key = keystore::pem::private_key(pem);
  if (!key) {
    return std::unexpected(key.error().kind == keystore::Error::Kind::BadKey
                               ? unusable(key.error().text())
                               : refused(kNoKey));
  }
  return std::move(*key);
}

// A certificate file chosen as a whole bundle may carry its key: only the
// certificates are kept, so no key reaches "custom-cert.pem" in the clear.
std::expected<std::string, Error> certificates_only(std::string_view pem) {
  auto only = keystore::pem::only(pem, keystore::pem::is_certificate);
  if (!only) {
    return std::unexpected(unusable(only.error().text()));
  }
  return std::move(*only);
}

bool holds_key(std::string_view pem) {
  const auto read = keystore::pem::read(pem);
  return std::any_of(read.found.begin(), read.found.end(), [](const keystore::pem::Section& s) {
    return s.label.find("PRIVATE KEY") != std::string::npos;
  });
}

std::expected<std::string, std::error_code> read_text(const Path& path) {
  std::string data;
  if (auto ec = base::read_regular(path, kMaxPemFile, data); ec) {
    return std::unexpected(ec);
  }
  return data;
}

}  // namespace

std::expected<ServerConfig, Error> server_config(const CertPem& pair) {
  auto chain = chain_of(pair.cert);
  if (!chain) {
    return std::unexpected(chain.error());
  }
  auto key = key_of(pair.key);
  if (!key) {
    return std::unexpected(key.error());
  }
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return std::unexpected(refused(kMismatch));
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_use_certificate(ctx, chain->front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) {
    return std::unexpected(unusable(ossl::error_text()));
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
      return std::unexpected(unusable(ossl::error_text()));
    }
  }
  http::restrict_to_tls13_http11(*context);
  return context;
}

std::expected<std::optional<std::string>, Error> store_custom(
    const Path& dir, const CertPem& pair, std::optional<std::string_view> address,
    keystore::SecretStore* store) {
  if (auto config = server_config(pair); !config) {
    return std::unexpected(config.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(io_error(fmt::format("{}: {}", dir.string(), ec.message())));
  }
  // Only the key that is used, sealed; only the certificates, in the clear.
  auto key = keystore::pem::only(pair.key, keystore::pem::is_private_key, 1);
  if (!key) {
    return std::unexpected(unusable(key.error().text()));
  }
  auto certs = certificates_only(pair.cert);
  if (!certs) {
    return std::unexpected(certs.error());
  }
  if (auto w = keys::write(dir / kCustomKey, *key, store); !w) {
    return std::unexpected(w.error());
  }
  if (auto w = write_private(dir / kCustomCert, *certs); !w) {
    return std::unexpected(w.error());
  }
  if (address && !names(pair.cert, *address)) {
    return fmt::format(
        "The certificate doesn't include the server address {}, so browsers using it will show "
        "a warning.",
        *address);
  }
  return std::nullopt;
}

std::expected<std::optional<CertPem>, Error> load_custom(const Path& dir,
                                                         keystore::SecretStore* store) {
  auto cert = read_text(dir / kCustomCert);
  if (!cert) {
    return std::nullopt;
  }
  if (holds_key(*cert)) {
    // Stored whole by an earlier version: keep the certificates alone. The
    // copy read is used either way.
    if (auto certs = certificates_only(*cert)) {
      (void)write_private(dir / kCustomCert, *certs);
    }
  }
  auto key = keys::read(dir / kCustomKey, store);
  if (!key) {
    return std::unexpected(Error{Error::Kind::CustomKey, key.error().text()});
  }
  if (!*key) {
    return std::nullopt;
  }
  return CertPem{std::move(*cert), std::move(**key)};
}

std::expected<void, Error> remove_custom(const Path& dir) {
  for (std::string_view name : {kCustomCert, kCustomKey}) {
    std::error_code ec;
    std::filesystem::remove(dir / name, ec);
    if (ec) {
      return std::unexpected(io_error(fmt::format("{}: {}", name, ec.message())));
    }
  }
  return {};
}

std::expected<Active, Error> active(const Path& dir, std::optional<std::string_view> address,
                                    const Options& options) {
  auto custom = load_custom(dir, options.store);
  if (!custom) {
    base::log("admin", fmt::format("uploaded certificate not used: {}", custom.error()));
  } else if (*custom) {
    auto config = server_config(**custom);
    if (config) {
      return Active{std::move(*config), true};
    }
    base::log("admin", fmt::format("uploaded certificate not used: {}", config.error()));
  }
  auto own = self_signed(dir, address, Identity::of_this_computer(), options);
  if (!own) {
    return std::unexpected(own.error());
  }
  auto config = server_config(*own);
  if (!config) {
    return std::unexpected(config.error());
  }
  return Active{std::move(*config), false};
}

}  // namespace admin::tls
