/*
 * Brings the media side up in order of need: the port, the command channel and shared objects, the
 * playout, and last the media thread that feeds it. The channel carries commands from the handle
 * to the media thread.
 */
#include "server/media/start.hpp"

#include <pthread.h>

#include <system_error>

namespace server::media {

// May run twice, as the destructor calls it again after an explicit stop: once joined, the thread
// is no longer joinable.
void Pipeline::stop() {
  media_.request_stop();
  if (media_.joinable()) {
    media_.join();
  }
  playout_.stop();
}

std::expected<std::unique_ptr<Pipeline>, Error> start(std::uint16_t port, const StartDeps& deps) {
  // Bound before a thread exists, so a busy port returns with nothing to wind down.
  auto receiver =
      transport::recv::Receiver::bind_on(transport::rtc::SocketAddr{deps.bind_ip, port});
  if (!receiver) {
    return std::unexpected(Error{Error::Kind::Port, receiver.error().text(), port});
  }
  auto [tx, rx] = async::channel<Cmd>();
  Shared shared{std::make_shared<Latest>(), std::make_shared<Notifier>(deps.post_frame),
                deps.volume, std::make_shared<std::atomic<bool>>(false)};
  auto handle = std::make_shared<MediaHandle>(shared.latest, shared.relayed, std::move(tx));
  auto playout = playout::Runner::start(shared.latest, shared.notify);
  if (!playout) {
    return std::unexpected(Error{Error::Kind::Thread, playout.error().message()});
  }
  try {
    auto thread =
        std::make_unique<Thread>(std::move(*receiver), playout->playout(), shared, deps.thread);
    // The Thread goes with the callable, on the media thread, before the join returns.
    std::jthread media(
        [thread = std::move(thread), rx = std::move(rx)](std::stop_token stop) mutable {
          pthread_setname_np(pthread_self(), "media");
          thread->run(rx, stop);
        });
    return std::make_unique<Pipeline>(std::move(handle), std::move(*playout), std::move(media));
  } catch (const std::system_error& e) {
    return std::unexpected(Error{Error::Kind::Thread, e.code().message()});
  }
}

}  // namespace server::media
