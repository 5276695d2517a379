/*
 * Checks tasks on a real Runtime thread, and spawn_detached on a local io_context with the log
 * captured. The small coroutines supply the tasks: one reports which thread it ran on, one never
 * ends by itself, and one ends with a chosen exception or none.
 */
#include "async/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/wake.hpp"
#include "base/testing/log_capture.hpp"

namespace async {
namespace {

Task<std::string> thread_name_and_pool(BlockingPool& pool) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  const auto n = co_await run_blocking(pool, [] { return 41 + 1; });
  co_return std::string(name) + " " + std::to_string(n.value_or(0));
}

TEST(Runtime, RunsTasksOnItsNamedThreadWithABlockingPool) {
  auto rt = Runtime::start("admin", 2);
  auto done = boost::asio::co_spawn(rt->executor(), thread_name_and_pool(rt->blocking()),
                                    boost::asio::use_future);
  // get() blocks the test's thread while the loop runs on its own, and rethrows what the task
  // threw.
  EXPECT_EQ(done.get(), "admin 42");
}

// Nobody else holds the signal, so no notify can come and only cancellation ends the wait.
Task<void> wait_forever() {
  auto s = WakeSignal::create();
  co_await s->wait();
}

TEST(Runtime, StopsWithTasksStillWaiting) {
  auto rt = Runtime::start("admin", 1);
  rt->spawn(wait_forever(), "test", "a waiter");
  rt.reset();  // the parked task is cancelled, so it ends and frees its frame
}

Task<void> end_with(std::exception_ptr e) {
  if (e) {
    std::rethrow_exception(e);
  }
  // Makes this a coroutine, so the exception is thrown when the task runs and not at the call.
  co_return;
}

TEST(Runtime, ADetachedTaskThatFailsSaysSoInOneLine) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    std::exception_ptr end;
    std::string what;
    std::vector<std::string> lines;
  };
  const boost::system::system_error reset(asio::error::connection_reset);
  // The thrown 42 is not a std::exception and has no what() text, so its line ends after
  // "stopped".
  const Case cases[] = {
      {"well", nullptr, "gateway link", {}},
      {"cancelled",
       std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
       "gateway link",
       {}},
      {"socket error",
       std::make_exception_ptr(reset),
       "gateway link",
       {std::string("relay: gateway link stopped: ") + reset.what()}},
      {"exception",
       std::make_exception_ptr(std::runtime_error("no room")),
       "gateway link",
       {"relay: gateway link stopped: no room"}},
      {"anything else",
       std::make_exception_ptr(42),
       "gateway link",
       {"relay: gateway link stopped"}},
      {"unnamed task",
       std::make_exception_ptr(std::runtime_error("no room")),
       "",
       {"relay: stopped: no room"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    asio::io_context io;
    spawn_detached(io.get_executor(), end_with(c.end), "relay", c.what);
    // Returns once the task has ended and its handler has run, so the log is complete below.
    io.run();
    EXPECT_EQ(log.lines(), c.lines);
  }
}

}  // namespace
}  // namespace async
