/*
 * Plays the presenter for one candidate: derives the generator from the code, sid and binding,
 * multiplies it and the room's element by a random scalar, and hashes the shared point into a
 * confirmation key and a session key.
 */
#include "pairing/testing/presenter.hpp"

#include <sodium.h>

#include <algorithm>

#include "pairing/constants.hpp"

namespace pairing::testing {

Answer answer(std::span<const std::uint8_t> candidate, std::string_view code, Bytes binding) {
  // The candidate must hold at least 48 bytes; the views below rely on that.
  const std::span<const std::uint8_t, 48> cand(candidate.data(), 48);
  const std::span<const std::uint8_t, 16> sid(candidate.data(), 16);
  const std::span<const std::uint8_t, 32> ya(candidate.data() + 16, 32);
  const Key g = pake::detail::generator(code, sid, binding);
  std::array<std::uint8_t, 32> x;
  crypto_core_ristretto255_scalar_random(x.data());
  Key yb;
  // A nonzero result gives an empty answer, without packet or MAC.
  if (crypto_scalarmult_ristretto255(yb.data(), x.data(), g.data()) != 0) {
    return {};
  }
  std::array<std::uint8_t, 32> k;
  if (crypto_scalarmult_ristretto255(k.data(), x.data(), ya.data()) != 0) {
    return {};
  }
  std::array<std::uint8_t, 64> out;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  // The order of these updates is part of the key derivation; changing it changes both keys.
  crypto_hash_sha512_update(&st, bytes_of(kCpaceKeyDsi).data(), kCpaceKeyDsi.size());
  crypto_hash_sha512_update(&st, k.data(), k.size());
  crypto_hash_sha512_update(&st, ya.data(), ya.size());
  crypto_hash_sha512_update(&st, yb.data(), yb.size());
  crypto_hash_sha512_final(&st, out.data());
  Key confirm;
  Answer a;
  // Bytes 0 to 31 key the confirmation MAC, bytes 32 to 63 become the session key.
  std::copy_n(out.begin(), 32, confirm.begin());
  std::copy_n(out.begin() + 32, 32, a.session_key.begin());
  const Key m = pake::mac(kPresenterConfirmLabel, confirm, cand, yb);
  a.reply.packet.assign(yb.begin(), yb.end());
  a.reply.mac.assign(m.begin(), m.end());
  return a;
}

}  // namespace pairing::testing
