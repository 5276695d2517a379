#pragma once
// A single-threaded event loop on a named thread with a small blocking pool;
// the program's "admin" thread, serving the console, the download page and the
// relay, is one.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "async/blocking.hpp"
#include "async/wake.hpp"

namespace async {

class Runtime {
 public:
  // Starts the thread named `name` (cut to Linux's 15 characters); its loop
  // runs until the Runtime is destroyed.
  static std::unique_ptr<Runtime> start(std::string name, std::size_t blocking_threads = 2);
  ~Runtime();  // stops the loop, joins the thread, then drains the pool
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  BlockingPool& blocking();

  // Starts a long-lived task that nobody waits for; see spawn_detached. The
  // runtime cancels it when it stops, so its waits end and its frame is freed.
  void spawn(Task<void> task, std::string component, std::string what);

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a task that nobody waits for. An exception that ends it is logged by
// `component` as "{what} stopped: {error}" ("stopped: {error}" when `what` is
// empty) instead of vanishing; a cancellation is not logged.
void spawn_detached(const boost::asio::any_io_executor& ex, Task<void> task, std::string component,
                    std::string what);

}  // namespace async
