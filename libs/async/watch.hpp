#pragma once
// A versioned value: the writer stores, every subscriber learns that it
// changed. Subscribers on any thread's executor are woken; only the latest
// value counts. Once the Watch itself is gone, subscribers see no further
// change.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "async/wake.hpp"

namespace async {

template <class T>
class Watch {
  struct State {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<WakeSignal>> subscribers;

    // Called with the lock held; returns the signals to ring after unlocking.
    std::vector<std::shared_ptr<WakeSignal>> live_locked() {
      std::vector<std::shared_ptr<WakeSignal>> out;
      std::erase_if(subscribers, [&](const std::weak_ptr<WakeSignal>& w) {
        auto s = w.lock();
        if (!s) {
          return true;
        }
        out.push_back(std::move(s));
        return false;
      });
      return out;
    }
  };

 public:
  class Receiver {
   public:
    Receiver() = default;

    // True when the value changed since this subscriber last marked it seen
    // (false once the writer is gone).
    bool changed() const {
      std::lock_guard lock(state_->mutex);
      return !state_->closed && state_->version != seen_;
    }
    bool writer_gone() const {
      std::lock_guard lock(state_->mutex);
      return state_->closed;
    }
    // The current value, marked seen.
    T get_and_mark() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }
    T get() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }

    // Waits for the next change. False when the writer is gone.
    Task<bool> changed_wait() {
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->closed) {
            co_return false;
          }
          if (state_->version != seen_) {
            co_return true;
          }
        }
        co_await signal_->wait();
      }
    }

    // Changes ring `signal` from now on (instead of this subscriber's own).
    void listen(std::shared_ptr<WakeSignal> signal) {
      bool now = false;
      {
        std::lock_guard lock(state_->mutex);
        std::erase_if(state_->subscribers,
                      [&](const std::weak_ptr<WakeSignal>& w) { return w.lock() == signal_; });
        signal_ = std::move(signal);
        state_->subscribers.push_back(signal_);
        now = state_->closed || state_->version != seen_;
      }
      if (now) {
        signal_->notify();
      }
    }

   private:
    friend class Watch;
    std::shared_ptr<State> state_;
    std::shared_ptr<WakeSignal> signal_;
    std::uint64_t seen_ = 0;
  };

  explicit Watch(T initial = T{}) : state_(std::make_shared<State>()) {
    state_->value = std::move(initial);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    std::vector<std::shared_ptr<WakeSignal>> ring;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      ring = state_->live_locked();
    }
    for (auto& s : ring) {
      s->notify();
    }
  }

  // Stores the value and wakes every subscriber.
  void set(T value) {
    modify([&](T& v) {
      v = std::move(value);
      return true;
    });
  }
  // Stores and wakes only when the value differs. True when it changed.
  bool set_if_changed(const T& value) {
    return modify([&](T& v) {
      if (v == value) {
        return false;
      }
      v = value;
      return true;
    });
  }
  // `f(T&)` returns whether it changed the value; only then are subscribers woken.
  template <class F>
  bool modify(F&& f) {
    std::vector<std::shared_ptr<WakeSignal>> ring;
    {
      std::lock_guard lock(state_->mutex);
      if (!f(state_->value)) {
        return false;
      }
      ++state_->version;
      ring = state_->live_locked();
    }
    for (auto& s : ring) {
      s->notify();
    }
    return true;
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // `seen`: whether the current value counts as already seen.
  Receiver subscribe(bool seen = true) const {
    Receiver r;
    r.state_ = state_;
    r.signal_ = WakeSignal::create();
    std::lock_guard lock(state_->mutex);
    r.seen_ = seen ? state_->version : state_->version - 1;
    state_->subscribers.push_back(r.signal_);
    return r;
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace async
