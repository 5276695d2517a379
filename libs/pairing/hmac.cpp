#include "pairing/hmac.hpp"

#include <sodium.h>

#include <algorithm>

namespace pairing::detail {

void sodium_ready() {
  static const int ready = sodium_init();
  (void)ready;
}

Key hmac32(Bytes key, std::initializer_list<Bytes> parts) {
  sodium_ready();
  // libsodium's streaming HMAC takes keys of any length (longer than a block
  // they are hashed first, as RFC 2104 says).
  crypto_auth_hmacsha512_state state;
  crypto_auth_hmacsha512_init(&state, key.data(), key.size());
  for (Bytes part : parts) {
    crypto_auth_hmacsha512_update(&state, part.data(), part.size());
  }
  std::array<std::uint8_t, crypto_auth_hmacsha512_BYTES> full;
  crypto_auth_hmacsha512_final(&state, full.data());
  Key out;
  std::copy_n(full.begin(), out.size(), out.begin());
  sodium_memzero(full.data(), full.size());
  sodium_memzero(&state, sizeof state);
  return out;
}

}  // namespace pairing::detail
