#pragma once
// The one wake-up primitive the async kit is built on. Everything that waits
// (channel receives, watch changes, one-shot replies, "first of several")
// waits on a WakeSignal and then takes its item synchronously, so abandoning a
// wait never loses an item: the item is still where it was.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.hpp"

namespace async {

template <class T>
using Task = boost::asio::awaitable<T>;

// A task with nothing left to do, for a branch that finished without waiting
// where the others return a task to await.
inline Task<void> nothing_to_await() { co_return; }

// One stored wake and at most one waiter. notify() may be called from any
// thread; the waiter resumes on its own executor. A notify with nobody waiting
// is kept (once) for the next wait.
class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
 public:
  static std::shared_ptr<WakeSignal> create();

  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  void notify();
  // Consumes a stored wake; true when there was one.
  bool take();

  // Waits for a wake. Cancelling it (e.g. abandoning it) consumes nothing.
  Task<void> wait();
  // True when woken, false when the deadline came first. Instant::max() waits
  // without a deadline.
  Task<bool> wait_until(base::Instant deadline);

  struct Pending;

 private:
  WakeSignal() = default;
  void fire(std::uint64_t id, int outcome);

  std::mutex mutex_;
  bool stored_ = false;
  std::uint64_t next_id_ = 1;
  std::unique_ptr<Pending> pending_;
};

// Sleeps on the current executor.
Task<void> sleep_until(base::Instant at);
Task<void> sleep_for(base::Duration d);

}  // namespace async
