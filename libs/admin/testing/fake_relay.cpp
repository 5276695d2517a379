#include "admin/testing/fake_relay.hpp"

namespace admin::testing {

relay::Status FakeRelay::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::expected<void, keystore::Error> FakeRelay::forget() const {
  std::lock_guard lock(mutex_);
  ++forgets_;
  if (forget_error_) {
    return std::unexpected(keystore::Error{keystore::Error::Kind::File, *forget_error_});
  }
  return {};
}

void FakeRelay::wake(bool connect) const {
  std::lock_guard lock(mutex_);
  wakes_.push_back(connect);
}

relay::BrowserShare FakeRelay::browser_share() const {
  std::lock_guard lock(mutex_);
  return share_;
}

std::optional<std::string> FakeRelay::download_base() const {
  std::lock_guard lock(mutex_);
  return base_;
}

void FakeRelay::set_status(relay::Status s) {
  std::lock_guard lock(mutex_);
  status_ = std::move(s);
}

void FakeRelay::set_share(relay::BrowserShare s) {
  std::lock_guard lock(mutex_);
  share_ = std::move(s);
}

void FakeRelay::set_download_base(std::optional<std::string> base) {
  std::lock_guard lock(mutex_);
  base_ = std::move(base);
}

void FakeRelay::fail_forget(std::string text) {
  std::lock_guard lock(mutex_);
  forget_error_ = std::move(text);
}

std::vector<bool> FakeRelay::wakes() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

int FakeRelay::forgets() const {
  std::lock_guard lock(mutex_);
  return forgets_;
}

}  // namespace admin::testing
