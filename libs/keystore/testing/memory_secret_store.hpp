#pragma once
// A secret store kept in memory, for tests.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "keystore/secret_store.hpp"

namespace keystore::testing {

// Reports errors when told to, and holds whatever
// bytes it is given (so a wrongly sized item can be planted).
class MemorySecretStore final : public SecretStore {
 public:
  std::expected<std::optional<Secret>, Error> read(std::string_view service,
                                                   std::string_view account) override;
  std::expected<bool, Error> add(std::string_view service, std::string_view account,
                                 ByteView data) override;

  // Puts an item in place, replacing any (the test's own hand, not the store's).
  void put(std::string_view service, std::string_view account, ByteView data);
  std::optional<Secret> get(std::string_view service, std::string_view account) const;
  void erase(std::string_view service, std::string_view account);
  std::size_t size() const;

  // When set, read or add fail with a Keychain error of this text.
  void fail_read(std::optional<std::string> text);
  void fail_add(std::optional<std::string> text);

  // Number of add calls so far, stored or not.
  std::size_t adds() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, Secret> items_;
  std::optional<std::string> read_error_;
  std::optional<std::string> add_error_;
  std::size_t adds_ = 0;
};

}  // namespace keystore::testing
