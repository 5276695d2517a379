#pragma once
// The one message type into the window loop, and the proxy that posts it
// from any thread.
#include <deque>
#include <functional>
#include <mutex>
#include <variant>

#include "control/server.hpp"

namespace server::app {

struct UserEvent {
  struct Frame {};
  std::variant<control::server::Event, Frame> value;
};

// A queue the loop drains. Posting never blocks: the loop is woken once per
// batch, and a frame signal already waiting absorbs the next ones.
class Proxy {
 public:
  explicit Proxy(std::function<void()> wake) : wake_(std::move(wake)) {}

  // False once the loop has ended: the event is dropped.
  bool post(UserEvent event);
  std::deque<UserEvent> take();
  // The loop has ended; later posts are dropped.
  void close();

 private:
  std::mutex mutex_;
  std::deque<UserEvent> queue_;
  bool frame_waiting_ = false;
  bool closed_ = false;
  std::function<void()> wake_;
};

}  // namespace server::app
