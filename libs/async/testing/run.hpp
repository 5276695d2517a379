#pragma once
// For tests: runs one coroutine on an io_context until the loop has nothing
// left to do; what it threw is thrown again here. A loop still busy after a
// generous limit hangs: that throws "did not end" instead of blocking for ever.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace async::testing {

inline constexpr std::chrono::steady_clock::duration kRunLimit = std::chrono::minutes(1);

template <class F>
void run(boost::asio::io_context& io, F f, std::chrono::steady_clock::duration limit = kRunLimit) {
  struct Ending {
    bool done = false;
    std::exception_ptr failed;
  };
  // Shared with the handler: after a hang it may still run once this call has thrown.
  auto ending = std::make_shared<Ending>();
  boost::asio::co_spawn(io, f(), [ending](std::exception_ptr e) {
    ending->done = true;
    ending->failed = e;
  });
  io.run_for(limit);
  if (ending->failed) {
    std::rethrow_exception(ending->failed);
  }
  if (!ending->done || !io.stopped()) {
    throw std::runtime_error("async::testing::run: the coroutine or its loop did not end");
  }
}

// The same on an io_context of its own, which takes a hung coroutine with it.
template <class F>
void run(F f, std::chrono::steady_clock::duration limit = kRunLimit) {
  boost::asio::io_context io;
  run(io, std::move(f), limit);
}

}  // namespace async::testing
