#pragma once
// Sealing of small secrets (private keys above all) under the account's
// wrapping key: AES-256-GCM, so a copied file is useless elsewhere.
//
// Blob: "MIRRAVANE-SEALED-1\n" (19) | nonce (12) | ciphertext (n) | tag (16).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "keystore/bytes.hpp"
#include "keystore/error.hpp"
#include "keystore/secret_store.hpp"

namespace keystore::seal {

inline constexpr std::string_view kMagic = "MIRRAVANE-SEALED-1\n";
// Authenticated with every blob and never stored in it.
inline constexpr std::string_view kLabel = "mirravane seal v1";
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kOverhead = 19 + kNonceSize + kTagSize;
static_assert(kMagic.size() == 19);
static_assert(kLabel.size() == 17);
static_assert(kOverhead == 47);

// Where the wrapping key lives in the account's secret store.
inline constexpr std::string_view kService = "Mirravane";
inline constexpr std::string_view kAccount = "TLS key wrapping key";

// True when the bytes begin with the magic line (callers test this before
// they unseal, to tell a sealed file from a plain one).
bool is_sealed(ByteView data);

// Seals under the account's wrapping key, making that key if the account has
// none. The first overload uses the program's store.
std::expected<Bytes, Error> seal(ByteView secret);
std::expected<Bytes, Error> seal(SecretStore& store, ByteView secret);

// Opens a blob; never makes the wrapping key.
std::expected<Secret, Error> unseal(ByteView blob);
std::expected<Secret, Error> unseal(SecretStore& store, ByteView blob);

namespace imp {

// The AES-256-GCM key (16-byte tag) read from the store; wiped when dropped.
class WrappingKey {
 public:
  explicit WrappingKey(ByteView bytes);
  ~WrappingKey();
  WrappingKey(const WrappingKey&) = delete;
  WrappingKey& operator=(const WrappingKey&) = delete;
  WrappingKey(WrappingKey&& other) noexcept;
  WrappingKey& operator=(WrappingKey&&) = delete;

  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

// Reads the wrapping key; when `create` is set and there is none, makes one.
// Creation runs under one lock for the whole process and never replaces an
// item that another writer stored first.
std::expected<WrappingKey, Error> key(SecretStore& store, bool create);

}  // namespace imp
}  // namespace keystore::seal
