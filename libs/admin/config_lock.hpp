#pragma once
// The console's change lock: an asynchronous mutex that a handler holds across
// suspensions while it makes one change (password, settings, files), so two
// changes never interleave. Waiters are served in arrival order.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "async/wake.hpp"

namespace admin::testing {
struct Peek;  // admin/testing/peek.hpp: what tests read of private state
}  // namespace admin::testing

namespace admin {

class ConfigLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class ConfigLock;
    explicit Guard(ConfigLock* lock) : lock_(lock) {}
    ConfigLock* lock_;
  };

  // Waits for the lock. A waiter that is cancelled or destroyed gives up its
  // place (or passes the lock on when it had already been handed it).
  async::Task<Guard> lock();

 private:
  friend struct testing::Peek;
  struct Waiter {
    std::shared_ptr<async::WakeSignal> signal = async::WakeSignal::create();
    bool handed = false;
  };
  void unlock();
  void leave(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace admin
