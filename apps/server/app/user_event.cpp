#include "server/app/user_event.hpp"

namespace server::app {

bool Proxy::post(UserEvent event) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return false;
    }
    const bool frame = std::holds_alternative<UserEvent::Frame>(event.value);
    // One waiting Frame is enough: the redraw reads the newest pictures.
    if (frame && frame_waiting_) {
      return true;
    }
    frame_waiting_ = frame_waiting_ || frame;
    wake = queue_.empty();  // the loop takes the whole queue, so one wake-up serves all
    queue_.push_back(std::move(event));
  }
  if (wake && wake_) {
    wake_();
  }
  return true;
}

std::deque<UserEvent> Proxy::take() {
  std::lock_guard lock(mutex_);
  frame_waiting_ = false;
  return std::exchange(queue_, {});
}

void Proxy::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

}  // namespace server::app
