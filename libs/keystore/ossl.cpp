/*
 * Turns OpenSSL's raw pointers and return codes into owning handles, optionals and strings. The
 * first half gives the PEM code its memory BIOs and error text; the second makes and checks P-256
 * keys, exports their public point and signs with them. Key failures come back as null, false or
 * nullopt, without the reason.
 */
#include "keystore/ossl.hpp"

#include <cstring>
#include <system_error>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "keystore/bytes.hpp"

namespace keystore::ossl {

Bio memory_bio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string error_text() {
  // Read before clearing, which drops every queued error.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) {
    return "unknown error";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace keystore::ossl

namespace keystore::detail {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) {
    OPENSSL_cleanse(p, n);
  }
}

std::string errno_text(int err) { return std::system_category().message(err); }

ossl::Pkey generate_p256() {
  return ossl::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

bool is_p256_pair(EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "EC")) {
    return false;
  }
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return false;
  }
  // OpenSSL reports the curve under this name even when the key was asked for as "P-256".
  if (std::strcmp(group, SN_X9_62_prime256v1) != 0) {
    return false;
  }
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_check(ctx.get()) == 1;
}

std::optional<std::array<std::uint8_t, 65>> public_point(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  // Both handles take ownership before the test, so X is still freed when reading Y fails.
  ossl::Bignum bx(x), by(y);
  if (!got) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 65> point{};
  point[0] = 0x04;
  // Padding to 32 bytes keeps the layout fixed: a 31-byte X gets a leading zero instead of leaving
  // a gap before Y at offset 33.
  if (BN_bn2binpad(bx.get(), point.data() + 1, 32) != 32 ||
      BN_bn2binpad(by.get(), point.data() + 33, 32) != 32) {
    return std::nullopt;
  }
  return point;
}

std::optional<Bytes> sign_der(EVP_PKEY* key, ByteView message) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1) {
    return std::nullopt;
  }
  std::size_t len = 0;
  // With no buffer this call only yields an upper bound. DER integers vary in length, so a P-256
  // signature may get 72 bytes and fill 70; the second call sets the true length and the resize
  // cuts the rest.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  sig.resize(len);
  return sig;
}

}  // namespace keystore::detail
