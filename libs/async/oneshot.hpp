/*
 * Passes one value between two halves that share a state by shared_ptr, so either half may go
 * first. The sender records the outcome under the mutex and then notifies the signal; the receiver
 * polls the state and sleeps on the signal only while the answer is Pending. An abandoned wait
 * therefore leaves the reply in place for a later poll.
 */
#pragma once
// A single reply from any thread. A sender dropped without sending is
// reported to the receiver as "dropped".
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/wake.hpp"

namespace async {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  // Set by a successful send as well as by a drop: it means that nothing more will come, not that
  // nothing came.
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<WakeSignal> signal = WakeSignal::create();
};
}  // namespace detail

enum class OneShotStatus { Pending, Ready, Dropped };

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    // Ends the old channel first, so its receiver sees Dropped instead of waiting for a sender
    // that was replaced.
    drop();
    state_ = std::move(o.state_);
    return *this;
  }
  ~OneShotSender() { drop(); }

  // False when the receiver is already gone (the value is then discarded).
  bool send(T value) {
    if (!state_) {
      return false;
    }
    std::shared_ptr<WakeSignal> sig;
    bool ok = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_gone) {
        state_->value.emplace(std::move(value));
        ok = true;
      }
      state_->sender_gone = true;
      sig = state_->signal;
    }
    // With the state let go, the destructor's drop() does nothing and a second send() returns
    // false; `sig` keeps the signal alive for the notify.
    state_.reset();
    sig->notify();
    return ok;
  }

  bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void drop() {
    if (!state_) {
      return;
    }
    std::shared_ptr<WakeSignal> sig;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      sig = state_->signal;
    }
    state_.reset();
    sig->notify();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) {
      return;
    }
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // Ready moves the value into `out`.
  OneShotStatus poll(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    // Looked at before sender_gone, since send() sets both. Once the value has been taken, later
    // polls say Dropped.
    if (state_->value) {
      out = std::move(state_->value);
      state_->value.reset();
      return OneShotStatus::Ready;
    }
    return state_->sender_gone ? OneShotStatus::Dropped : OneShotStatus::Pending;
  }

  // The value, or none when the sender was dropped without sending.
  Task<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> out;
      if (poll(out) != OneShotStatus::Pending) {
        co_return out;
      }
      // A notify that lands between the poll and this wait is stored by the signal, so the wait
      // ends at once.
      co_await state_->signal->wait();
    }
  }

  // Like receive(), giving up at `deadline`: Pending then means "no reply yet".
  Task<OneShotStatus> receive_until(base::Instant deadline, std::optional<T>& out) {
    for (;;) {
      const auto status = poll(out);
      if (status != OneShotStatus::Pending) {
        co_return status;
      }
      if (!co_await state_->signal->wait_until(deadline)) {
        // The reply may have come just as the deadline passed, so look once more.
        co_return poll(out);
      }
    }
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace async
