/*
 * Hands the lock straight from its holder to the oldest waiter: locked_ stays true meanwhile, so a
 * newcomer cannot slip in between. mutex_ guards locked_, queue_ and the handed flags, and is
 * never held across a suspension.
 */
#include "admin/config_lock.hpp"

#include <algorithm>

namespace admin {

ConfigLock::Guard::~Guard() {
  if (lock_ != nullptr) {
    lock_->unlock();
  }
}

void ConfigLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    next = queue_.front();
    queue_.pop_front();
    next->handed = true;  // stays locked: ownership moves to the waiter
  }
  next->signal->notify();
}

void ConfigLock::leave(const std::shared_ptr<Waiter>& waiter) {
  bool pass_on = false;
  {
    std::lock_guard lock(mutex_);
    // Already handed the lock, this waiter is no longer in the queue; unless it passes the lock
    // on, nobody would ever release it.
    if (waiter->handed) {
      pass_on = true;
    } else {
      std::erase(queue_, waiter);
    }
  }
  // unlock() takes mutex_ itself, so it must run after the block above has released it.
  if (pass_on) {
    unlock();
  }
}

async::Task<ConfigLock::Guard> ConfigLock::lock() {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    queue_.push_back(waiter);
  }
  // Leaves the queue however the wait ends, unless the lock was taken.
  struct Leave {
    ConfigLock* self;
    std::shared_ptr<Waiter> waiter;
    bool taken = false;
    ~Leave() {
      if (!taken) {
        self->leave(waiter);
      }
    }
  } leave{this, waiter};
  for (;;) {
    co_await waiter->signal->wait();
    std::lock_guard lock(mutex_);
    // Waking up is not proof of ownership; only the handed flag is.
    if (waiter->handed) {
      leave.taken = true;
      break;
    }
  }
  co_return Guard(this);
}

}  // namespace admin
