#pragma once
// For tests: runs one coroutine on an io_context to its end; what it threw is
// thrown again here.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>

namespace control::testing {

template <class F>
void run(boost::asio::io_context& io, F f) {
  std::exception_ptr failed;
  boost::asio::co_spawn(io, f(), [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) {
    std::rethrow_exception(failed);
  }
}

}  // namespace control::testing
