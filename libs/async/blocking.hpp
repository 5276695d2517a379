#pragma once
// A small thread pool for work that must not run on an event loop (hashing,
// key operations, image work). The result comes back to the caller's executor.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <variant>

#include "async/oneshot.hpp"

namespace async {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();  // waits for queued work
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::move_only_function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct PoolStopped : std::exception {
  const char* what() const noexcept override { return "blocking pool stopped"; }
};

// Runs `f` on the pool; exceptions it throws are rethrown to the caller.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Stored, std::exception_ptr>;
  auto [tx, rx] = oneshot<Outcome>();
  pool.submit([f = std::move(f), tx = std::move(tx)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        tx.send(Outcome(std::in_place_index<0>));
      } else {
        tx.send(Outcome(std::in_place_index<0>, f()));
      }
    } catch (...) {
      tx.send(Outcome(std::in_place_index<1>, std::current_exception()));
    }
  });
  auto got = co_await rx.receive();
  if (!got) {
    throw PoolStopped{};
  }
  if (got->index() == 1) {
    std::rethrow_exception(std::get<1>(*got));
  }
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(std::get<0>(*got));
  }
}

}  // namespace async
