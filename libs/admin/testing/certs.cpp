/*
 * Makes throwaway keys and certificates for tests with OpenSSL and returns them as PEM text.
 * Certificates are self-signed unless an issuer key is given. The fingerprint functions reduce a
 * certificate to the hex SHA-256 of its encoding, so a test can compare one on disk, one uploaded
 * and one being served.
 */
#include "admin/testing/certs.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/text.hpp"
#include "keystore/ossl.hpp"

namespace admin::testing {

namespace {

// Takes ownership: `bio` is freed here and must not be used afterwards.
std::string take(BIO* bio) {
  std::string out = keystore::ossl::bio_text(bio);
  BIO_free(bio);
  return out;
}

void add_names(X509* x, const std::vector<std::string>& names) {
  if (names.empty()) {
    return;
  }
  std::string value;
  for (const auto& n : names) {
    const bool ip = n.find_first_not_of("0123456789.:abcdef") == std::string::npos &&
                    (n.find('.') != std::string::npos || n.find(':') != std::string::npos);
    value += (value.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// The SHA-256 fingerprint of `x`; empty for none.
std::string digest(const X509* x) {
  if (x == nullptr) {
    return {};
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  return base::hex(std::span<const std::uint8_t>(md, n));
}

}  // namespace

Key ec_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }
Key rsa_key() { return Key(EVP_RSA_gen(2048), EVP_PKEY_free); }

std::string certificate(const Key& key, const std::vector<std::string>& names, const Key& issuer,
                        const std::string& cn) {
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  // Counts up across calls, so certificates made in one run have different serial numbers.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago until a day from now, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME* issuer_name = X509_NAME_new();
  // An issuer certificate has to be made with the cn "test CA" for this name to lead to it.
  const std::string issuer_cn = issuer ? "test CA" : cn;
  X509_NAME_add_entry_by_txt(issuer_name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer_cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer_name);
  X509_NAME_free(issuer_name);
  // Must come before signing, because the signature covers the extensions.
  add_names(x, names);
  X509_sign(x, issuer ? issuer.get() : key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  X509_free(x);
  return take(bio);
}

std::string pkcs8(const Key& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return take(bio);
}

std::string traditional(const Key& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return take(bio);
}

std::string encrypted_pkcs8(const Key& key, const char* secret) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no callback given, OpenSSL takes the last argument as the null-terminated passphrase.
  PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                const_cast<char*>(secret));
  return take(bio);
}

// Reads the first certificate in `pem`; text without a readable one gives an empty string.
std::string fingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const std::string out = digest(x);
  X509_free(x);
  return out;
}

std::string served_fingerprint(const http::TlsHolder& tls) {
  // The certificate is borrowed from the TLS context, so it isn't freed here.
  return digest(SSL_CTX_get0_certificate(tls.current()->native_handle()));
}

}  // namespace admin::testing
