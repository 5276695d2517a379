#pragma once
// Starting the media side: the media port bound, the threads "playout" and
// "media" running, and the handle handed to the control server; a busy port
// is retried once a second.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "control/server.hpp"
#include "server/media/error.hpp"
#include "server/media/handle.hpp"
#include "server/media/notifier.hpp"
#include "server/media/thread.hpp"

namespace server::media {

struct StartDeps {
  PostFrame post_frame;  // posts the window loop's frame event
  std::shared_ptr<const audio::Volume> volume;
  ThreadDeps thread;
  // Where the media port is bound: every IPv4 interface unless a test says.
  transport::rtc::IpAddr bind_ip = transport::rtc::IpAddr::v4(0, 0, 0, 0);
};

// Binds the port and starts both threads: a Port error when the port can't be
// bound, a Thread error when a thread can't start.
std::expected<std::shared_ptr<MediaHandle>, Error> start(std::uint16_t port, const StartDeps& deps);

// The application's media start: the first attempt at start-up, the retry of
// a failed port, and what a success changes for presenters.
class Starter {
 public:
  Starter(StartDeps deps, std::shared_ptr<control::server::Shared> shared);

  // Starts on `port`; on success installs the handle into `server` when its
  // media slot is still empty, forgets a failed port and offers presenters two
  // video tracks and audio. On failure remembers the port.
  std::expected<void, Error> start_media(std::uint16_t port,
                                         const std::shared_ptr<control::server::Server>& server);

  // At start-up: start_media, printing "server: can't receive video: {}".
  void start_up(std::uint16_t port, const std::shared_ptr<control::server::Server>& server);
  // Once a second: retries a failed port quietly; says so when it worked.
  void retry(const std::shared_ptr<control::server::Server>& server);

  const std::shared_ptr<MediaHandle>& handle() const { return handle_; }
  std::optional<std::uint16_t> failed_port() const { return failed_port_; }

 private:
  StartDeps deps_;
  std::shared_ptr<control::server::Shared> shared_;
  std::shared_ptr<MediaHandle> handle_;
  std::optional<std::uint16_t> failed_port_;
};

}  // namespace server::media
