#pragma once
// A throw-away self-signed P-256 certificate for tests and the test program.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "keystore/ossl.hpp"

namespace control::testing {

// The text written to a memory BIO; frees the BIO.
inline std::string take_text(BIO* bio) {
  std::string out = keystore::ossl::bio_text(bio);
  BIO_free(bio);
  return out;
}

// PEM of a certificate for `key` naming "localhost", valid from an hour ago
// for a day.
inline std::string cert_of(EVP_PKEY* key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  X509_free(x);
  return take_text(bio);
}

// PKCS#8 PEM of `key`, unencrypted.
inline std::string pkcs8_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return take_text(bio);
}

// (certificate PEM, key PEM) of a fresh P-256 key.
inline std::pair<std::string, std::string> self_signed() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  auto out = std::pair{cert_of(key), pkcs8_of(key)};
  EVP_PKEY_free(key);
  return out;
}

}  // namespace control::testing
