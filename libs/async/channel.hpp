#pragma once
// Multi-sender, single-receiver channel. Senders may live on any thread; the
// receiver waits on its own executor. Bounded channels make async senders wait
// for room; unbounded ones never make anyone wait. The channel is closed once
// every sender is gone and the items already in it have been taken.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/wake.hpp"

namespace async {

enum class SendResult { Sent, Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<WakeSignal> receiver_signal = WakeSignal::create();
  std::vector<std::shared_ptr<WakeSignal>> space_waiters;

  void wake_space_waiters_locked() {
    for (auto& w : space_waiters) {
      w->notify();
    }
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.state_) {}
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Drops this sender; the last one gone closes the channel.
  void reset() {
    if (!state_) {
      return;
    }
    std::shared_ptr<WakeSignal> sig;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        sig = state_->receiver_signal;
      }
    }
    if (sig) {
      sig->notify();
    }
    state_.reset();
  }

  // True when the receiver has gone: nothing sent from now on is taken.
  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Never waits. On Full or Closed the value is left untouched.
  SendResult try_send(T& value) {
    std::shared_ptr<WakeSignal> sig;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) {
        return SendResult::Closed;
      }
      if (state_->capacity != 0 && state_->items.size() >= state_->capacity) {
        return SendResult::Full;
      }
      state_->items.push_back(std::move(value));
      sig = state_->receiver_signal;
    }
    sig->notify();
    return SendResult::Sent;
  }
  SendResult try_send(T&& value) { return try_send(value); }

  // Waits for room in a bounded channel. False when the receiver is gone.
  Task<bool> send(T value) {
    auto mine = WakeSignal::create();
    struct Unregister {
      detail::ChannelState<T>* s;
      const std::shared_ptr<WakeSignal>& w;
      ~Unregister() {
        std::lock_guard lock(s->mutex);
        std::erase(s->space_waiters, w);
      }
    } unregister{state_.get(), mine};
    bool registered = false;
    for (;;) {
      {
        std::unique_lock lock(state_->mutex);
        if (!state_->receiver_alive) {
          co_return false;
        }
        if (state_->capacity == 0 || state_->items.size() < state_->capacity) {
          state_->items.push_back(std::move(value));
          auto sig = state_->receiver_signal;
          lock.unlock();
          sig->notify();
          co_return true;
        }
        if (!registered) {
          state_->space_waiters.push_back(mine);
          registered = true;
        }
      }
      co_await mine->wait();
    }
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  // The next item without waiting.
  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty()) {
        return out;
      }
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      state_->wake_space_waiters_locked();
    }
    return out;
  }

  // True when every sender is gone and nothing is left to take.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->senders == 0;
  }

  // The next item, or none once the channel is closed. Abandoning the wait
  // loses nothing: items are taken only after the wake-up.
  Task<std::optional<T>> receive() {
    for (;;) {
      std::shared_ptr<WakeSignal> sig;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
          std::optional<T> out(std::move(state_->items.front()));
          state_->items.pop_front();
          state_->wake_space_waiters_locked();
          co_return out;
        }
        if (state_->senders == 0) {
          co_return std::nullopt;
        }
        sig = state_->receiver_signal;
      }
      co_await sig->wait();
    }
  }

  // From now on sends and closing ring `signal` (used to wait for the first of
  // several sources). Rings it at once when something is already waiting.
  void listen(std::shared_ptr<WakeSignal> signal) {
    bool ready_now = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_signal = signal;
      ready_now = !state_->items.empty() || state_->senders == 0;
    }
    if (ready_now) {
      signal->notify();
    }
  }

  // Drops the receiver: queued items are discarded and senders see Closed.
  void close() {
    if (!state_) {
      return;
    }
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->wake_space_waiters_locked();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace async
