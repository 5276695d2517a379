#include "admin/tls_served.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "admin/http_server.hpp"
#include "base/file.hpp"
#include "keystore/ossl.hpp"

namespace admin::tls {

namespace {

namespace ssl = boost::asio::ssl;

namespace ossl = keystore::ossl;
using ossl::Bio;
using ossl::X509Ptr;
using PKey = ossl::Pkey;
using P8 = ossl::Pkcs8;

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

struct Section {
  std::string label;
  bool encrypted = false;  // an old-style "Proc-Type: 4,ENCRYPTED" header
  std::vector<unsigned char> der;
};

// Every PEM section in order; false when the text stops being readable PEM.
bool sections(std::string_view pem, std::vector<Section>& out) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
    }
    Section s{name, std::strstr(header, "ENCRYPTED") != nullptr,
              std::vector<unsigned char>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    out.push_back(std::move(s));
  }
}

PKey decode_key(const Section& s) {
  const unsigned char* p = s.der.data();
  const long n = static_cast<long>(s.der.size());
  if (s.label == "PRIVATE KEY") {
    P8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n));
    return PKey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  }
  const int type = s.label == "EC PRIVATE KEY" ? EVP_PKEY_EC : EVP_PKEY_RSA;
  return PKey(d2i_PrivateKey(type, nullptr, &p, n));
}

bool key_label(const Section& s) {
  return !s.encrypted &&
         (s.label == "PRIVATE KEY" || s.label == "EC PRIVATE KEY" || s.label == "RSA PRIVATE KEY");
}

std::expected<std::vector<X509Ptr>, Error> chain_of(std::string_view pem) {
  std::vector<Section> found;
  const bool readable = sections(pem, found);
  std::vector<X509Ptr> chain;
  for (const auto& s : found) {
    if (s.label != "CERTIFICATE") {
      continue;
    }
    const unsigned char* p = s.der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(s.der.size())));
    if (!x) {
      return std::unexpected(unusable(ossl::error_text()));
    }
    chain.push_back(std::move(x));
  }
  if (!readable && chain.empty()) {
    return std::unexpected(refused(kNotPem));
  }
  if (chain.empty()) {
    return std::unexpected(refused(kNoCert));
  }
  return chain;
}

std::expected<PKey, Error> key_of(std::string_view pem) {
  std::vector<Section> found;
  sections(pem, found);  // an unreadable tail after a key does not matter
  for (const auto& s : found) {
    if (!key_label(s)) {
      continue;
    }
    PKey key = decode_key(s);
    if (!key) {
      return std::unexpected(unusable(ossl::error_text()));
    }
    return key;
  }
  return std::unexpected(refused(kNoKey));
}

// The sections of `pem` that `keep` selects, in order, written afresh as PEM.
template <class Keep>
std::string only_sections(std::string_view pem, Keep keep, std::size_t at_most = SIZE_MAX) {
  std::vector<Section> found;
  sections(pem, found);
  Bio out(BIO_new(BIO_s_mem()));
  std::size_t written = 0;
  for (const auto& s : found) {
    if (written < at_most && keep(s)) {
      PEM_write_bio(out.get(), s.label.c_str(), "", s.der.data(), static_cast<long>(s.der.size()));
      ++written;
    }
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A certificate file chosen as a whole bundle may carry its key: only the
// certificates are kept, so no key reaches "custom-cert.pem" in the clear.
std::string certificates_only(std::string_view pem) {
  return only_sections(pem, [](const Section& s) { return s.label == "CERTIFICATE"; });
}

bool holds_key(std::string_view pem) {
  std::vector<Section> found;
  sections(pem, found);
  return std::any_of(found.begin(), found.end(), [](const Section& s) {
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

void say(const Options& options, const std::string& line) {
  if (options.diagnostic) {
    options.diagnostic(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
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
  const std::string key = only_sections(pair.key, key_label, 1);
  if (auto w = keys::write(dir / kCustomKey, key, store); !w) {
    return std::unexpected(w.error());
  }
  if (auto w = write_private(dir / kCustomCert, certificates_only(pair.cert)); !w) {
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
    (void)write_private(dir / kCustomCert, certificates_only(*cert));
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
    say(options, fmt::format("admin: uploaded certificate not used: {}", custom.error()));
  } else if (*custom) {
    auto config = server_config(**custom);
    if (config) {
      return Active{std::move(*config), true};
    }
    say(options, fmt::format("admin: uploaded certificate not used: {}", config.error()));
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
