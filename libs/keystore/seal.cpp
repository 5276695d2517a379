/*
 * Encrypts and decrypts small secrets with AES-256-GCM under one wrapping key held in a secret
 * store. Sealing fetches that key, making it on first use, then fills a single buffer with magic,
 * nonce, ciphertext and tag. Unsealing checks the magic and the least length, fetches the key
 * without ever making one, and returns the plaintext only once the tag has verified. The order of
 * those checks decides which error a caller sees.
 */
#include "keystore/seal.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/system.hpp"
#include "keystore/ossl.hpp"

namespace keystore::seal {
namespace {

constexpr std::string_view kNotSealed = "it isn't sealed";
constexpr std::string_view kTooShort = "it's too short";
constexpr std::string_view kNoKey = "its key isn't in this account's Keychain";
// Covers a failed tag as well as a length that can't be right, so the two look the same to a
// caller.
constexpr std::string_view kMismatch = "it doesn't match this account's Keychain key";
constexpr std::string_view kWrongSize = "the Keychain's key is the wrong size";
constexpr std::string_view kNoRandomness = "no randomness";
constexpr std::string_view kEncryptionFailed = "encryption failed";

std::unexpected<Error> fail(Error::Kind kind, std::string_view text) {
  return std::unexpected(Error{kind, std::string(text)});
}

// Serialises the making of the wrapping key within the process.
std::mutex& creation_lock() {
  // One mutex for all stores, built on first use; C++ makes that initialisation thread-safe.
  static std::mutex m;
  return m;
}

// Keeps three outcomes apart: an error, an empty optional when there is no item, and the key. An
// item of the wrong size is an error and not "no item", otherwise key() would go on to make a new
// one.
std::expected<std::optional<imp::WrappingKey>, Error> read_key(SecretStore& store) {
  auto item = store.read(kService, kAccount);
  if (!item) {
    return std::unexpected(item.error());
  }
  if (!*item) {
    return std::nullopt;
  }
  if ((*item)->size() != kKeySize) {
    return fail(Error::Kind::Sealed, kWrongSize);
  }
  return std::optional<imp::WrappingKey>(std::in_place, ByteView(**item));
}

}  // namespace

bool is_sealed(ByteView data) {
  // The size test must come first, because std::equal reads 19 bytes from `data` whatever its
  // length.
  return data.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), data.begin());
}

namespace imp {

WrappingKey::WrappingKey(ByteView bytes) {
  // Both callers pass exactly 32 bytes. The min keeps a longer input inside the array, and a
  // shorter one would leave zeros at the end.
  std::copy_n(bytes.begin(), std::min(bytes.size(), bytes_.size()), bytes_.begin());
}
WrappingKey::~WrappingKey() { detail::wipe(bytes_.data(), bytes_.size()); }
// An array has no buffer to hand over, so moving copies the bytes and then wipes the source, which
// is all zeros afterwards.
WrappingKey::WrappingKey(WrappingKey&& other) noexcept : bytes_(other.bytes_) {
  detail::wipe(other.bytes_.data(), other.bytes_.size());
}

std::expected<WrappingKey, Error> key(SecretStore& store, bool create) {
  if (!create) {
    // Nothing is written on this path, so it takes no lock.
    auto found = read_key(store);
    if (!found) {
      return std::unexpected(found.error());
    }
    if (!*found) {
      return fail(Error::Kind::Sealed, kNoKey);
    }
    return std::move(**found);
  }
  std::lock_guard lock(creation_lock());
  // A second round covers another process storing its key between our read
  // and our add: the add then reports the item is there and we read it.
  for (int round = 0; round < 2; ++round) {
    auto found = read_key(store);
    if (!found) {
      return std::unexpected(found.error());
    }
    if (*found) {
      return std::move(**found);
    }
    Secret fresh(kKeySize);
    if (!base::os_random(fresh)) {
      return fail(Error::Kind::Crypto, kNoRandomness);
    }
    auto added = store.add(kService, kAccount, fresh);
    if (!added) {
      return std::unexpected(added.error());
    }
    if (*added) {
      // The new key is used only after the store has taken it, so no blob is sealed under a key
      // that was never kept.
      return WrappingKey(fresh);
    }
  }
  // Reached only when both rounds found no item and yet both adds reported one.
  return fail(Error::Kind::Keychain, "the key was stored and then vanished");
}

}  // namespace imp

std::expected<Bytes, Error> seal(ByteView secret) { return seal(default_secret_store(), secret); }
std::expected<Secret, Error> unseal(ByteView blob) { return unseal(default_secret_store(), blob); }

std::expected<Bytes, Error> seal(SecretStore& store, ByteView secret) {
  auto key = imp::key(store, true);
  if (!key) {
    return std::unexpected(key.error());
  }
  // The limit is 2147483647 - 47 = 2147483600 bytes. It keeps the int casts below in range and the
  // blob within the size unseal accepts.
  if (secret.size() > static_cast<std::size_t>(INT_MAX) - kOverhead) {
    return fail(Error::Kind::Crypto, kEncryptionFailed);
  }

  // For a 32-byte secret the nonce starts at 19, the ciphertext at 31 and the tag at 63, 79 bytes
  // in all.
  Bytes blob(kOverhead + secret.size());
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  std::uint8_t* nonce = blob.data() + kMagic.size();
  std::uint8_t* out = nonce + kNonceSize;
  std::uint8_t* tag = out + secret.size();
  // GCM loses its protection if a nonce repeats under one key, so each blob draws a new one.
  if (!base::os_random({nonce, kNonceSize})) {
    return fail(Error::Kind::Crypto, kNoRandomness);
  }

  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: key and nonce, then the label as authenticated data (null output), then the
  // secret, and the tag only after the final call. GCM doesn't pad, so the ciphertext is as long
  // as the secret and the final call adds nothing.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kLabel.data()),
                        static_cast<int>(kLabel.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &len, secret.data(), static_cast<int>(secret.size())) ==
          1 &&
      len == static_cast<int>(secret.size()) &&
      EVP_EncryptFinal_ex(ctx.get(), out + len, &len) == 1 && len == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
  if (!ok) {
    return fail(Error::Kind::Crypto, kEncryptionFailed);
  }
  return blob;
}

std::expected<Secret, Error> unseal(SecretStore& store, ByteView blob) {
  if (!is_sealed(blob)) {
    return fail(Error::Kind::Sealed, kNotSealed);
  }
  if (blob.size() < kMagic.size() + kNonceSize) {
    return fail(Error::Kind::Sealed, kTooShort);
  }
  auto key = imp::key(store, false);
  if (!key) {
    return std::unexpected(key.error());
  }
  // Checked after the key is fetched, so a blob of 31 to 46 bytes reports a missing key before a
  // mismatch. It also keeps the subtraction below from wrapping.
  if (blob.size() < kOverhead || blob.size() > static_cast<std::size_t>(INT_MAX)) {
    return fail(Error::Kind::Sealed, kMismatch);
  }

  const std::uint8_t* nonce = blob.data() + kMagic.size();
  const std::uint8_t* in = nonce + kNonceSize;
  const std::size_t n = blob.size() - kOverhead;
  // A copy, because the ctrl call takes a non-const pointer.
  Bytes tag(in + n, in + n + kTagSize);

  Secret plain(n);
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update writes plaintext before anything is verified; the final call compares the tag,
  // which must be set by then. A changed label, nonce, ciphertext or tag fails there.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kLabel.data()),
                        static_cast<int>(kLabel.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, in, static_cast<int>(n)) == 1 &&
      len == static_cast<int>(n) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
  if (!ok) {
    return fail(Error::Kind::Sealed, kMismatch);  // `plain` is wiped as it goes
  }
  return plain;
}

}  // namespace keystore::seal
