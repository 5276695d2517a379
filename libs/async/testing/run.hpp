#pragma once
// For tests: runs one coroutine on an io_context to its end; what it threw is
// thrown again here.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>

namespace async::testing {

template <class F>
void run(boost::asio::io_context& io, F f) {
  std::exception_ptr failed;
  boost::asio::co_spawn(io, f(), [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) {
    std::rethrow_exception(failed);
  }
}

// The same on an io_context of its own.
template <class F>
void run(F f) {
  boost::asio::io_context io;
  run(io, std::move(f));
}

}  // namespace async::testing
