/*
 * Runs device opens and closes on one lazily started thread. The owner's calls leave work in
 * request_ and closing_ under mutex_ and signal changed_; loop() takes both, makes the slow calls
 * unlocked and leaves the outcome in result_ for take(). When no thread can be started, the caller
 * does the work itself.
 */
#include "server/audio/open_worker.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace server::audio {

OpenWorker::OpenWorker(Opener open, StartThread start_thread)
    : open_(std::move(open)), start_thread_(std::move(start_thread)) {
  if (!start_thread_) {
    start_thread_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
  }
}

OpenWorker::~OpenWorker() {
  if (thread_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
}

void OpenWorker::close(std::unique_ptr<Output> stream) {
  if (!stream || !has_thread()) {
    return;  // released here
  }
  {
    const std::lock_guard lock(mutex_);
    closing_.push_back(std::move(stream));
  }
  changed_.notify_all();
}

void OpenWorker::open(std::shared_ptr<Out> out) {
  if (busy()) {
    return;
  }
  if (!has_thread()) {
    Result r = open_(std::move(out));
    const std::lock_guard lock(mutex_);
    result_ = std::move(r);
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    request_ = std::move(out);
  }
  changed_.notify_all();
}

bool OpenWorker::busy() const {
  const std::lock_guard lock(mutex_);
  return request_ != nullptr || running_ || result_.has_value();
}

std::optional<OpenWorker::Result> OpenWorker::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(result_, std::nullopt);
}

// A failed start is tried again at the next call. thread_ is used without the mutex, so open(),
// close() and the destructor must not overlap.
bool OpenWorker::has_thread() {
  if (thread_.joinable()) {
    return true;
  }
  try {
    thread_ = start_thread_([this] {
      pthread_setname_np(pthread_self(), "audio open");
      loop();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void OpenWorker::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !closing_.empty() || request_ != nullptr; });
    std::vector<std::unique_ptr<Output>> closing = std::exchange(closing_, {});
    if (stop_) {
      // Nobody takes a result any more: its stream closes here with the rest.
      std::optional<Result> untaken = std::exchange(result_, std::nullopt);
      // Unlocked first, so the streams in `untaken` and `closing` are destroyed without holding
      // the mutex.
      lock.unlock();
      return;
    }
    std::shared_ptr<Out> out = std::exchange(request_, nullptr);
    // Set under the same lock that empties request_, so busy() sees no gap between the two;
    // result_ and running_ change together below for the same reason.
    running_ = out != nullptr;
    lock.unlock();
    closing.clear();  // a lost device goes before the next one is asked for
    std::optional<Result> opened;
    if (out) {
      opened = open_(std::move(out));
    }
    lock.lock();
    if (opened) {
      result_ = std::move(opened);
    }
    running_ = false;
  }
}

}  // namespace server::audio
