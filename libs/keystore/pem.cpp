/*
 * Splits PEM text into labelled sections and decodes or rewrites the ones a caller wants.
 * Everything goes through read, which stops at the end or at the first unreadable part and records
 * which it was. The certificate, key and filter functions then walk the sections in text order, so
 * what came before a broken part is still used.
 */
#include "keystore/pem.hpp"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace keystore::pem {

namespace {

// Expects a section that is_private_key accepted: a label that is neither of the two tested here
// is decoded as RSA.
ossl::Pkey decode_key(const Section& s) {
  // The d2i functions advance the pointer they are given, so they get a local copy.
  const unsigned char* p = s.der.data();
  const long n = static_cast<long>(s.der.size());
  if (s.label == "PRIVATE KEY") {
    ossl::Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n));
    return ossl::Pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  }
  const int type = s.label == "EC PRIVATE KEY" ? EVP_PKEY_EC : EVP_PKEY_RSA;
  return ossl::Pkey(d2i_PrivateKey(type, nullptr, &p, n));
}

}  // namespace

Sections read(std::string_view text) {
  Sections out;
  auto bio = ossl::memory_bio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Peeked here because error_text below empties the queue.
      const unsigned long e = ERR_peek_last_error();
      // Running out of sections is the normal end of the text.
      out.readable = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      out.stop = ossl::error_text();
      return out;
    }
    Section s{name, std::strstr(header, "ENCRYPTED") != nullptr, Secret(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The buffer may hold a private key, so it is wiped as well as freed, once the section has its
    // own copy.
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    out.found.push_back(std::move(s));
  }
}

bool is_certificate(const Section& s) {
  return s.label == "CERTIFICATE" || s.label == "X509 CERTIFICATE";
}

bool is_private_key(const Section& s) {
  return !s.encrypted &&
         (s.label == "PRIVATE KEY" || s.label == "EC PRIVATE KEY" || s.label == "RSA PRIVATE KEY");
}

std::expected<Chain, Error> certificates(std::string_view text) {
  Sections read_back = read(text);
  Chain chain{{}, read_back.readable, std::move(read_back.stop)};
  for (const auto& s : read_back.found) {
    if (!is_certificate(s)) {
      continue;
    }
    const unsigned char* p = s.der.data();
    ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(s.der.size())));
    if (!x) {
      // One bad certificate fails the whole call, and those already decoded are dropped.
      return std::unexpected(Error{Error::Kind::BadCertificate, ossl::error_text()});
    }
    chain.certificates.push_back(std::move(x));
  }
  return chain;
}

std::expected<ossl::Pkey, Error> private_key(std::string_view text) {
  // Whether reading ended cleanly isn't checked: a key ahead of a broken part is returned, while
  // one behind it is never seen and ends as NoKey.
  Sections read_back = read(text);
  for (const auto& s : read_back.found) {
    if (!is_private_key(s)) {
      continue;
    }
    ossl::Pkey key = decode_key(s);
    if (!key) {
      return std::unexpected(Error{Error::Kind::BadKey, ossl::error_text()});
    }
    return key;
  }
  return std::unexpected(Error{Error::Kind::NoKey, std::move(read_back.stop)});
}

std::expected<std::string, Error> only(std::string_view pem, bool (*keep)(const Section&),
                                       std::size_t at_most) {
  const Sections read_back = read(pem);
  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (!out) {
    return std::unexpected(Error{Error::Kind::PemWrite, ossl::error_text()});
  }
  std::size_t written = 0;
  for (const auto& s : read_back.found) {
    // Only kept sections count towards the limit: with at_most 1, a certificate ahead of the key
    // doesn't use it up. If nothing is kept the result is an empty string, not an error.
    if (written < at_most && keep(s)) {
      if (PEM_write_bio(out.get(), s.label.c_str(), "", s.der.data(),
                        static_cast<long>(s.der.size())) <= 0) {
        return std::unexpected(Error{Error::Kind::PemWrite, ossl::error_text()});
      }
      ++written;
    }
  }
  return ossl::bio_text(out.get());
}

}  // namespace keystore::pem
