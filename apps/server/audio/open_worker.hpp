#pragma once
// Opens and closes the audio output away from the media thread. SDL's open,
// and its teardown after a failed one, can wait about 100 ms for SDL's own
// threads; video frames that arrive meanwhile must not wait with them.
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/audio/error.hpp"
#include "server/audio/out.hpp"
#include "server/audio/output.hpp"

namespace server::audio {

// Makes the worker's thread, running `body`; throws std::system_error when
// none can be had. Empty: std::thread.
using StartThread = std::function<std::thread(std::function<void()> body)>;

// One open at a time on a thread "audio open", started at the first request.
// Its result waits until the owner takes it (the media thread polls it on its
// next packet). Without a thread to be had, the caller's thread does the work.
class OpenWorker {
 public:
  using Result = std::expected<Opened, Error>;

  explicit OpenWorker(Opener open, StartThread start_thread = {});
  // Closes what it still holds on its thread, waits for an open under way
  // and joins the thread.
  ~OpenWorker();
  OpenWorker(const OpenWorker&) = delete;
  OpenWorker& operator=(const OpenWorker&) = delete;

  // Stops the stream's device on the worker; closes before a later open.
  void close(std::unique_ptr<Output> stream);
  // Starts opening the default device for `out`; ignored while busy().
  void open(std::shared_ptr<Out> out);
  // An open is under way or its result waits to be taken.
  bool busy() const;
  // The result of the open that ended, once.
  std::optional<Result> take();

 private:
  bool has_thread();
  void loop();

  Opener open_;
  StartThread start_thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Output>> closing_;
  std::shared_ptr<Out> request_;  // an open asked for and not yet begun
  bool running_ = false;
  std::optional<Result> result_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace server::audio
