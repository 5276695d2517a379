#pragma once
// The one home of the OpenSSL glue: owning handles, the error queue's text and
// the key store's own helpers.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "keystore/bytes.hpp"

namespace keystore::ossl {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using Bio = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Freer<BN_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO_free>>;

// A read-only memory BIO over `text`, which must outlive it.
Bio memory_bio(std::string_view text);

// The text of the most specific error on this thread's queue (the last one
// pushed), "unknown error" when the queue is empty. Empties the queue, so the
// next call starts clean.
std::string error_text();

// Everything written to a memory BIO so far.
std::string bio_text(BIO* bio);

}  // namespace keystore::ossl

namespace keystore::detail {

// The error text of an errno value.
std::string errno_text(int err);

// A new ECDSA P-256 key pair, or null.
ossl::Pkey generate_p256();

// True for an EC key on P-256 whose private and public halves agree.
bool is_p256_pair(EVP_PKEY* key);

// The uncompressed public point: 0x04, X, Y (32 bytes each).
std::optional<std::array<std::uint8_t, 65>> public_point(EVP_PKEY* key);

// ECDSA with SHA-256 of the message; the library's DER signature.
std::optional<Bytes> sign_der(EVP_PKEY* key, ByteView message);

}  // namespace keystore::detail
