#pragma once
// Named long-term ECDSA P-256 signing keys whose private half stays on this
// computer: in a hardware key store when one can make it, otherwise a software
// key kept only in sealed form. Each key has a key file "<name>.key" in the
// store's folder saying where the key lives.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <openssl/types.h>

#include "keystore/bytes.hpp"
#include "keystore/enclave.hpp"
#include "keystore/error.hpp"
#include "keystore/secret_store.hpp"

namespace keystore {

// Where a key lives; the order is the one reported to the gateway (0 to 2).
enum class Protection { Tpm, SecureEnclave, Software };

// "tpm", "secure-enclave", "software".
std::string_view file_word(Protection p);
// "TPM", "Secure Enclave", "software (encrypted file)".
std::string_view display_text(Protection p);

inline constexpr std::string_view kKeyMagic = "MIRRAVANE-KEY-1";
// Largest key file that is read; key files are a few hundred bytes.
inline constexpr std::size_t kMaxKeyFile = 64 * 1024;

namespace enclave {

// A key in the hardware key store, by reference.
class Key {
 public:
  Key(Backend& backend, KeyRef ref, std::string label);
  // Finds the key by its label.
  static std::expected<Key, Error> open(Backend& backend, std::string label);

  Backend& backend() const { return *backend_; }
  KeyRef ref() const { return ref_; }
  const std::string& label() const { return label_; }

 private:
  Backend* backend_;
  KeyRef ref_;
  std::string label_;
};

}  // namespace enclave

namespace software {

// An ECDSA P-256 key pair held in memory.
class Key {
 public:
  // Reads a PKCS#8 document; anything but a sound P-256 key pair is refused
  // with "the stored key is damaged".
  static std::expected<Key, Error> from_pkcs8(ByteView document);
  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit Key(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A new P-256 private key as a PKCS#8 document.
std::expected<Secret, Error> generate_pkcs8();

}  // namespace software

using Inner = std::variant<enclave::Key, software::Key>;

using PublicKey = std::array<std::uint8_t, 65>;
using Signature = std::array<std::uint8_t, 64>;

class SigningKey {
 public:
  // Reads the public key out of the key.
  static std::expected<SigningKey, Error> make(Inner inner);

  // 0x04, then the 32-byte big-endian X and Y.
  const PublicKey& public_key() const { return public_key_; }
  Protection protection() const;
  const Inner& inner() const { return inner_; }

  // ECDSA P-256 over SHA-256 of the message: r then s, 32 bytes each.
  std::expected<Signature, Error> sign(ByteView message) const;

 private:
  SigningKey(Inner inner, const PublicKey& pub) : inner_(std::move(inner)), public_key_(pub) {}
  Inner inner_;
  PublicKey public_key_;
};

// 14 characters "XXXX-XXXX-XXXX": the top 60 bits of SHA-256 of the bytes in
// Crockford base32.
std::string fingerprint(ByteView public_key);

struct KeyFile {
  Protection protection;
  Secret body;
};

// Writes a key file whole, owner-only, with base::replace_file through
// "<path>.tmp"; the error names the file the failed step worked on.
std::expected<void, Error> write_file(const std::filesystem::path& path, Protection protection,
                                      ByteView body);
// Nothing when the file doesn't exist.
std::expected<std::optional<KeyFile>, Error> read_file(const std::filesystem::path& path);
// Deletes a hardware key by label; other protections have nothing to delete.
std::expected<void, Error> delete_hardware(enclave::Backend& backend, Protection protection,
                                           std::string_view label);

class KeyStore {
 public:
  // The program's own secret store and hardware back end.
  KeyStore(std::filesystem::path folder, bool software_only);
  // Both must outlive the store and the keys it gives.
  KeyStore(std::filesystem::path folder, bool software_only, SecretStore& secrets,
           enclave::Backend& enclave);

  // Nothing when the name has no key file.
  std::expected<std::optional<SigningKey>, Error> open(std::string_view name) const;
  // A new key; the old key of that name is deleted once the new one is in place.
  std::expected<SigningKey, Error> create(std::string_view name) const;
  std::expected<void, Error> forget(std::string_view name) const;

  // Key names are letters, digits, "-" and "_".
  static bool valid_name(std::string_view name);
  std::filesystem::path key_path(std::string_view name) const;

 private:
  std::expected<SigningKey, Error> create_in_enclave(std::string_view name,
                                                     const std::filesystem::path& path) const;

  std::filesystem::path folder_;
  bool software_only_;
  SecretStore* secrets_;
  enclave::Backend* enclave_;
};

}  // namespace keystore
