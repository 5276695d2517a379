#pragma once
// A small thread pool for work that must not run on an event loop (hashing,
// key operations, image work). The result comes back to the caller's executor.
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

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

// Why a job gave no result: the pool stopped before the job could answer, or
// the job threw.
struct BlockingError {
  enum class Kind { Stopped, Failed };
  Kind kind = Kind::Stopped;
  std::string detail;  // Failed: what the job's exception said

  // "blocking pool stopped", or the job's own text.
  std::string text() const { return kind == Kind::Stopped ? "blocking pool stopped" : detail; }
};

// Runs `f` on the pool; a job that throws comes back as a Failed error.
template <class F>
Task<std::expected<std::invoke_result_t<F>, BlockingError>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F>;
  using Outcome = std::expected<R, BlockingError>;
  auto [tx, rx] = oneshot<Outcome>();
  pool.submit([f = std::move(f), tx = std::move(tx)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        tx.send(Outcome());
      } else {
        tx.send(Outcome(f()));
      }
    } catch (const std::exception& e) {
      tx.send(Outcome(std::unexpected(BlockingError{BlockingError::Kind::Failed, e.what()})));
    } catch (...) {
      tx.send(Outcome(
          std::unexpected(BlockingError{BlockingError::Kind::Failed, "unknown exception"})));
    }
  });
  auto got = co_await rx.receive();
  if (!got) {
    co_return std::unexpected(BlockingError{});
  }
  co_return std::move(*got);
}

}  // namespace async
