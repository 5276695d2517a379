#pragma once
// The tasks of the control thread's loop, so that they stop together: the
// accept loop, one task per connection and the holds of seats. Cancelling
// them ends every wait they are in; each unwinds and its frame goes. Not
// thread-safe: every call is made on the loop's own thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <list>
#include <string>

#include "async/wake.hpp"

namespace control::server {

class Tasks {
 public:
  explicit Tasks(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts `task` on the loop. A failure other than the cancellation leaves
  // the line "control: {what} stopped: {error}". After cancel() nothing starts.
  void spawn(async::Task<void> task, std::string what);
  // Cancels every task that runs.
  void cancel();

 private:
  boost::asio::any_io_executor ex_;
  std::list<boost::asio::cancellation_signal> signals_;  // one per running task
  bool cancelled_ = false;
};

// Whether a task with this cancellation state (`co_await
// boost::asio::this_coro::cancellation_state`) was cancelled. A wait cancelled
// under `as_tuple` comes back as an error code, which is then no failure to
// report; any later co_await in the task throws.
inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace control::server
