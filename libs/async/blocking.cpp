#include "async/blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace async {

struct BlockingPool::Impl {
  explicit Impl(std::size_t n) : pool(n == 0 ? 1 : n) {}
  boost::asio::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

BlockingPool::~BlockingPool() { impl_->pool.join(); }

void BlockingPool::submit(std::move_only_function<void()> job) {
  boost::asio::post(
      impl_->pool,
      [j = std::make_shared<std::move_only_function<void()>>(std::move(job))]() { (*j)(); });
}

}  // namespace async
