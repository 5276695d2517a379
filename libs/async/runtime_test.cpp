#include "async/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/wake.hpp"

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
  EXPECT_EQ(done.get(), "admin 42");
}

Task<void> wait_forever() {
  auto s = WakeSignal::create();
  co_await s->wait();
}

TEST(Runtime, StopsWithTasksStillWaiting) {
  auto rt = Runtime::start("admin", 1);
  rt->spawn(wait_forever(), "test: ", "a waiter");
  rt.reset();  // the parked task is cancelled, so it ends and frees its frame
}

}  // namespace
}  // namespace async
