#include "async/runtime.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

namespace async {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  // The pool goes first, so a job finishing late still posts to a live loop.
  asio::io_context io{1};
  BlockingPool pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Runtime> Runtime::start(std::string name, std::size_t blocking_threads) {
  auto impl = std::make_unique<Impl>(blocking_threads);
  impl->work.emplace(impl->io.get_executor());
  // Linux keeps at most 15 characters of a thread name.
  name.resize(std::min<std::size_t>(name.size(), 15));
  impl->thread = std::thread([io = &impl->io, name] {
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        const std::string line = name + ": a task failed: " + e.what() + "\n";
        std::fputs(line.c_str(), stderr);
      }
    }
  });
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

BlockingPool& Runtime::blocking() { return impl_->pool; }

void spawn_detached(const asio::any_io_executor& ex, Task<void> task, std::string prefix,
                    std::string what) {
  asio::co_spawn(ex, std::move(task),
                 [prefix = std::move(prefix), what = std::move(what)](std::exception_ptr e) {
                   if (!e) {
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     const std::string line = prefix + what + " stopped: " + x.what() + "\n";
                     std::fputs(line.c_str(), stderr);
                   } catch (...) {
                     const std::string line = prefix + what + " stopped\n";
                     std::fputs(line.c_str(), stderr);
                   }
                 });
}

}  // namespace async
