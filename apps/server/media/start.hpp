#pragma once
// Starting the media side: the media port bound and the threads "playout" and
// "media" running. The App hands the handle to the control server and retries
// a busy port once a second.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server/media/error.hpp"
#include "server/media/handle.hpp"
#include "server/media/notifier.hpp"
#include "server/media/thread.hpp"
#include "server/playout/playout.hpp"

namespace server::media {

struct StartDeps {
  PostFrame post_frame;  // posts the window loop's frame event
  std::shared_ptr<const audio::Volume> volume;
  ThreadDeps thread;
  // Where the media port is bound: every IPv4 interface unless a test says.
  transport::rtc::IpAddr bind_ip = transport::rtc::IpAddr::v4(0, 0, 0, 0);
};

// The running media side: its handle and the two threads. stop(), or
// destroying it, ends a running session as a Stop command would and joins
// both threads; the handle then drops what it is sent.
class Pipeline {
 public:
  Pipeline(std::shared_ptr<MediaHandle> handle, playout::Runner playout, std::jthread media)
      : handle_(std::move(handle)), playout_(std::move(playout)), media_(std::move(media)) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { stop(); }

  const std::shared_ptr<MediaHandle>& handle() const { return handle_; }
  // The media thread first: it feeds the playout.
  void stop();

 private:
  std::shared_ptr<MediaHandle> handle_;
  playout::Runner playout_;
  std::jthread media_;
};

// Binds the port and starts both threads: a Port error when the port can't be
// bound, a Thread error when a thread can't start.
std::expected<std::unique_ptr<Pipeline>, Error> start(std::uint16_t port, const StartDeps& deps);

}  // namespace server::media
