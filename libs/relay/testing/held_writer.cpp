/*
 * Stops a background write on a condition variable until release() is called, then passes it on to
 * the real save. The writer function and this object share one state with two flags: held, set by
 * a write that arrives, and released. Neither is ever cleared.
 */
#include "relay/testing/held_writer.hpp"

#include <condition_variable>
#include <mutex>

#include "config/managed.hpp"

namespace relay::testing {

struct HeldWriter::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
};

HeldWriter::HeldWriter() : state_(std::make_shared<State>()) {}

HeldWriter::~HeldWriter() { release(); }

managed::BackgroundWriter HeldWriter::writer() const {
  // Captures the shared state and not `this`, so a writer that outlives the HeldWriter still has
  // its mutex.
  return [state = state_](const config::Path& dir, std::string_view ext, std::string_view bytes) {
    {
      // The lock ends with this block, so the save itself runs without it.
      std::unique_lock lock(state->mutex);
      state->held = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    }
    return config::managed::save_background(dir, ext, bytes);
  };
}

bool HeldWriter::wait_held(std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->held; });
}

void HeldWriter::release() const {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

}  // namespace relay::testing
