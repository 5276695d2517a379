#pragma once
// Starting the media side: the media port bound and the threads "playout" and
// "media" running. The App hands the handle to the control server and retries
// a busy port once a second.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace server::media
