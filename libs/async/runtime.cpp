/*
 * Runs an io_context on one thread and tracks the tasks given to spawn(), so that they can be
 * ended before the loop stops. Such a task has a cancellation signal in a list and counts in
 * `running`; its completion handler logs a failure, removes the signal and lowers the count. The
 * destructor emits on those signals until the count is zero or its rounds run out, then stops the
 * loop and joins the thread. Tasks from spawn_detached share the logging but are not tracked.
 */
#include "async/runtime.hpp"

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace async {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  // The pool goes first, so a job finishing late still posts to a live loop.
  asio::io_context io{1};
  BlockingPool pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // Tasks started with spawn(), cancelled when the runtime stops.
  std::mutex mutex;
  std::condition_variable all_done;
  std::list<asio::cancellation_signal> signals;
  std::size_t running = 0;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Runtime> Runtime::start(std::string name, std::size_t blocking_threads) {
  auto impl = std::make_unique<Impl>(blocking_threads);
  // Without this guard run() would return as soon as the loop had no work, ending the thread
  // before the first task.
  impl->work.emplace(impl->io.get_executor());
  // Linux keeps at most 15 characters of a thread name.
  name.resize(std::min<std::size_t>(name.size(), 15));
  impl->thread = std::thread([io = &impl->io, name] {
    pthread_setname_np(pthread_self(), name.c_str());
    // An exception that escapes a handler leaves run() without stopping the io_context, so it is
    // logged and the loop entered again. A normal return ends the thread.
    for (;;) {
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        base::log(name, std::string("a task failed: ") + e.what());
      }
    }
  });
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() {
  // Cancels the spawned tasks until they have ended: a task may start a new
  // wait after one cancellation has passed.
  for (int round = 0; round < 500; ++round) {
    {
      std::unique_lock lock(impl_->mutex);
      if (impl_->running == 0) {
        break;
      }
    }
    // Emitted on the loop's thread, because a cancellation_signal must not be used while its task
    // runs on another thread.
    asio::post(impl_->io, [impl = impl_.get()] {
      std::lock_guard lock(impl->mutex);
      for (auto& s : impl->signals) {
        s.emit(asio::cancellation_type::terminal);
      }
    });
    std::unique_lock lock(impl_->mutex);
    // Wakes early when the last task ends. 500 rounds of 10 ms give tasks about 5 s in all before
    // the loop is stopped regardless.
    impl_->all_done.wait_for(lock, std::chrono::milliseconds(10),
                             [&] { return impl_->running == 0; });
  }
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

BlockingPool& Runtime::blocking() { return impl_->pool; }

namespace {

// Logs how a detached task ended, unless it ended well or was cancelled.
void report(std::exception_ptr e, const std::string& component, const std::string& what) {
  if (!e) {
    return;
  }
  const std::string stopped = what.empty() ? "stopped" : what + " stopped";
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    // A cancelled wait ends with operation_aborted, which is a normal way to stop.
    if (x.code() != asio::error::operation_aborted) {
      base::log(component, stopped + ": " + x.what());
    }
  } catch (const std::exception& x) {
    base::log(component, stopped + ": " + x.what());
  } catch (...) {
    base::log(component, stopped);
  }
}

}  // namespace

void Runtime::spawn(Task<void> task, std::string component, std::string what) {
  asio::cancellation_signal* signal = nullptr;
  std::list<asio::cancellation_signal>::iterator at;
  {
    std::lock_guard lock(impl_->mutex);
    // A list keeps `at` and the signal's address valid while other tasks come and go.
    at = impl_->signals.emplace(impl_->signals.end());
    signal = &*at;
    // Counted before co_spawn, so a task that ends at once can't lower the count first.
    ++impl_->running;
  }
  auto done = [impl = impl_.get(), at, component = std::move(component),
               what = std::move(what)](std::exception_ptr e) {
    report(e, component, what);
    std::lock_guard lock(impl->mutex);
    impl->signals.erase(at);
    --impl->running;
    impl->all_done.notify_all();
  };
  asio::co_spawn(impl_->io, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), std::move(done)));
}

void spawn_detached(const asio::any_io_executor& ex, Task<void> task, std::string component,
                    std::string what) {
  asio::co_spawn(ex, std::move(task),
                 [component = std::move(component), what = std::move(what)](std::exception_ptr e) {
                   report(e, component, what);
                 });
}

}  // namespace async
