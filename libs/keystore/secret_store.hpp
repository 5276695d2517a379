#pragma once
// Small secrets kept per user account, each under a (service, account) pair.
// Items are only ever added, never replaced: a second writer of the same item
// learns that another was there first and reads that one instead.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keystore/bytes.hpp"
#include "keystore/error.hpp"

namespace keystore {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's data, nothing when there is no item, or a Keychain error.
  virtual std::expected<std::optional<Secret>, Error> read(std::string_view service,
                                                           std::string_view account) = 0;

  // Stores the item unless it exists: true when stored, false when an item
  // was already there (it is left as it is), or a Keychain error.
  virtual std::expected<bool, Error> add(std::string_view service, std::string_view account,
                                         ByteView data) = 0;
};

// One file per item in an owner-only folder; the file's name is a hash of the
// pair, so no service or account text ever becomes part of a path.
class FileSecretStore final : public SecretStore {
 public:
  // Largest item the store reads back; anything bigger is not ours.
  static constexpr std::size_t kMaxItem = 64 * 1024;

  explicit FileSecretStore(std::filesystem::path folder);

  std::expected<std::optional<Secret>, Error> read(std::string_view service,
                                                   std::string_view account) override;
  std::expected<bool, Error> add(std::string_view service, std::string_view account,
                                 ByteView data) override;

  // The file that holds the item of (service, account).
  std::filesystem::path item_path(std::string_view service, std::string_view account) const;

 private:
  std::expected<void, Error> make_folder() const;

  std::filesystem::path folder_;
};

// $XDG_DATA_HOME/mirravane-keychain, or ~/.local/share/mirravane-keychain when
// XDG_DATA_HOME is unset or not an absolute path.
std::expected<std::filesystem::path, Error> default_keychain_folder();

// The account's store for the running program: the file store in the default
// folder (one per process).
SecretStore& default_secret_store();

}  // namespace keystore
