#pragma once
// Certificates and keys made at test time: a self-signed leaf with chosen
// names, a CA-signed chain, and the key encodings an upload may carry.
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "admin/http/server.hpp"

namespace admin::testing {

using Key = std::shared_ptr<EVP_PKEY>;

Key ec_key();
Key rsa_key();

// A certificate for `key` with these DNS or IP subject alternative names,
// signed by `issuer` (self-signed when null, with `issuer_cn` as its name).
std::string certificate(const Key& key, const std::vector<std::string>& names,
                        const Key& issuer = nullptr, const std::string& cn = "test");

std::string pkcs8(const Key& key);                                // PRIVATE KEY
std::string traditional(const Key& key);                          // EC / RSA PRIVATE KEY
std::string encrypted_pkcs8(const Key& key, const char* secret);  // ENCRYPTED PRIVATE KEY

// The SHA-256 fingerprint (lower-case hex) of the first certificate in the PEM text.
std::string fingerprint(const std::string& pem);
// The same of the certificate that new connections are served now.
std::string served_fingerprint(const http::TlsHolder& tls);

}  // namespace admin::testing
