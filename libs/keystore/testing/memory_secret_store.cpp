/*
 * Holds items in a map behind one mutex and keeps the add-once rule of the store interface, while
 * put and erase let a test change items directly. A text given to fail_read or fail_add stays in
 * force for each later read or add until nullopt clears it.
 */
#include "keystore/testing/memory_secret_store.hpp"

namespace keystore::testing {

std::expected<std::optional<Secret>, Error> MemorySecretStore::read(std::string_view service,
                                                                    std::string_view account) {
  std::lock_guard lock(mutex_);
  // Checked before the lookup, so a missing item reports the error too.
  if (read_error_) {
    return std::unexpected(Error{Error::Kind::Keychain, *read_error_});
  }
  const auto it = items_.find(Key{service, account});
  if (it == items_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::expected<bool, Error> MemorySecretStore::add(std::string_view service,
                                                  std::string_view account, ByteView data) {
  std::lock_guard lock(mutex_);
  // Counted first, so a call that is told to fail counts as well.
  ++adds_;
  if (add_error_) {
    return std::unexpected(Error{Error::Kind::Keychain, *add_error_});
  }
  // try_emplace leaves an existing item untouched and reports false in second, which is just what
  // add has to return.
  return items_.try_emplace(Key{service, account}, data.begin(), data.end()).second;
}

void MemorySecretStore::put(std::string_view service, std::string_view account, ByteView data) {
  std::lock_guard lock(mutex_);
  // Neither the planned add error nor the add count applies here.
  items_.insert_or_assign(Key{service, account}, Secret(data.begin(), data.end()));
}

std::optional<Secret> MemorySecretStore::get(std::string_view service,
                                             std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(Key{service, account});
  if (it == items_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void MemorySecretStore::erase(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  items_.erase(Key{service, account});
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void MemorySecretStore::fail_read(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(text);
}

void MemorySecretStore::fail_add(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  add_error_ = std::move(text);
}

std::size_t MemorySecretStore::adds() const {
  std::lock_guard lock(mutex_);
  return adds_;
}

}  // namespace keystore::testing
