#pragma once
// The TLS configuration the console serves: built from the uploaded pair
// ("custom-cert.pem", sealed "custom-key.pem") when it is usable, else from
// the self-signed one.
#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/error.hpp"
#include "admin/tls/tls.hpp"

namespace admin::tls {

inline constexpr std::string_view kCustomCert = "custom-cert.pem";
inline constexpr std::string_view kCustomKey = "custom-key.pem";

using ServerConfig = std::shared_ptr<boost::asio::ssl::context>;

// TLS 1.3 only, ALPN "http/1.1", every CERTIFICATE section in file order and
// the first unencrypted private key (PKCS#8, SEC1 or PKCS#1). Sections are
// decoded by hand, so an encrypted key is skipped instead of prompting.
std::expected<ServerConfig, Error> server_config(const CertPem& pair);

// Validates and stores an uploaded pair, key first. The result is a warning
// when the certificate does not cover `address`.
std::expected<std::optional<std::string>, Error> store_custom(
    const Path& dir, const CertPem& pair, std::optional<std::string_view> address,
    keystore::SecretStore* store = nullptr);

// The uploaded pair; none when either file is missing or the certificate
// can't be read.
std::expected<std::optional<CertPem>, Error> load_custom(const Path& dir,
                                                         keystore::SecretStore* store = nullptr);

// Deletes the certificate, then the key; a missing file is no error.
std::expected<void, Error> remove_custom(const Path& dir);

struct Active {
  ServerConfig config;
  bool custom = false;  // built from the uploaded pair
};

// The uploaded pair when it works (a pair that doesn't is said in a line and
// passed over), else the self-signed one.
std::expected<Active, Error> active(const Path& dir, std::optional<std::string_view> address,
                                    const Options& options = {});

}  // namespace admin::tls
