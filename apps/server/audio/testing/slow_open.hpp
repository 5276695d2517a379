#pragma once
// For tests: an output open that takes as long as the test says, standing in
// for a device that is slow to open (or to give up). Each open waits until the
// test releases it, then fails with "no output device" or opens a stream
// named as the test asked. A wait gives up after 10 s, and later opens then
// no longer wait: code that wrongly waits for an open fails its test instead
// of hanging it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/audio/output.hpp"

namespace server::audio::testing {

class SlowOpen {
 public:
  static constexpr std::chrono::seconds kBound{10};

  // Opens with this label after the release; none: fails.
  explicit SlowOpen(std::optional<std::string> label = std::nullopt) {
    state_->label = std::move(label);
  }

  Opener opener() const {
    return [s = state_](std::shared_ptr<Out>) -> std::expected<Opened, Error> {
      std::unique_lock lock(s->mutex);
      ++s->started;
      s->opened_on = std::this_thread::get_id();
      s->changed.notify_all();
      if (!s->changed.wait_for(lock, kBound, [&] { return s->released || s->gave_up; })) {
        s->gave_up = true;
      }
      if (!s->label) {
        return std::unexpected(Error{Error::Kind::NoDevice, {}});
      }
      return Opened{std::make_unique<Stream>(s), *s->label};
    };
  }

  // Until an open has begun; false after the bound.
  bool wait_started() const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kBound, [&] { return state_->started > 0; });
  }
  // Lets every open, running or to come, end.
  void release() {
    const std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

  int started() const { return read(&State::started); }
  // An open waited out the bound: its caller waited for it.
  bool gave_up() const { return read(&State::gave_up); }
  std::thread::id opened_on() const { return read(&State::opened_on); }
  // Where the last stream it opened was closed; none while it is open.
  std::optional<std::thread::id> closed_on() const { return read(&State::closed_on); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> label;
    int started = 0;
    bool released = false;
    bool gave_up = false;
    std::thread::id opened_on;
    std::optional<std::thread::id> closed_on;
  };

  class Stream final : public Output {
   public:
    explicit Stream(std::shared_ptr<State> s) : state_(std::move(s)) {}
    ~Stream() override {
      const std::lock_guard lock(state_->mutex);
      state_->closed_on = std::this_thread::get_id();
    }
    bool lost() const override { return false; }

   private:
    std::shared_ptr<State> state_;
  };

  template <class T>
  T read(T State::*field) const {
    const std::lock_guard lock(state_->mutex);
    return (*state_).*field;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls `done` until it holds, for at most SlowOpen's bound: for a result
// that another thread hands over at a moment of its own.
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + SlowOpen::kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace server::audio::testing
