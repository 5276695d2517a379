#pragma once
// A relay stand-in for the console's handlers: set what it reports, read
// what it was asked to do.
#include <mutex>
#include <vector>

#include "admin/console/context.hpp"

namespace admin::testing {

class FakeRelay final : public console::RelayOps {
 public:
  relay::Status status() const override;
  std::expected<void, keystore::Error> forget() const override;
  void wake(bool connect) const override;
  relay::BrowserShare browser_share() const override;
  std::optional<std::string> download_base() const override;

  void set_status(relay::Status s);
  void set_share(relay::BrowserShare s);
  void set_download_base(std::optional<std::string> base);
  void fail_forget(std::string text);
  // Each wake's `connect` flag, in order.
  std::vector<bool> wakes() const;
  int forgets() const;

 private:
  mutable std::mutex mutex_;
  relay::Status status_;
  relay::BrowserShare share_ = relay::share::Unavailable{};
  std::optional<std::string> base_;
  std::optional<std::string> forget_error_;
  mutable std::vector<bool> wakes_;
  mutable int forgets_ = 0;
};

}  // namespace admin::testing
