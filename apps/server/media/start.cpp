#include "server/media/start.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include <openssl/crypto.h>

namespace server::media {
namespace {

// The media threads are never joined: at exit they may still be using
// OpenSSL, or ending and freeing their share of it, while the main thread
// runs the exit handlers. OpenSSL's own exit-time cleanup would free its
// state under them (a double free was seen), so it is turned off before
// anything initialises the library; the process's end reclaims the memory.
[[maybe_unused]] const bool openssl_without_exit_cleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The media threads run on through the static destructors at exit, so their
// clock is never destroyed.
const base::Clock& lasting_clock() {
  static const base::SystemClock* clock = new base::SystemClock();
  return *clock;
}

}  // namespace

std::expected<std::shared_ptr<MediaHandle>, Error> start(std::uint16_t port,
                                                         const StartDeps& deps) {
  auto receiver = transport::recv::Receiver::bind_on(transport::rtc::SocketAddr{deps.bind_ip, port},
                                                     lasting_clock());
  if (!receiver) {
    return std::unexpected(Error{Error::Kind::Port, receiver.error().text(), port});
  }
  auto [tx, rx] = async::channel<Cmd>();
  Shared shared{std::make_shared<Latest>(), std::make_shared<Notifier>(deps.post_frame),
                deps.volume, std::make_shared<std::atomic<bool>>(false)};
  auto handle = std::make_shared<MediaHandle>(shared.latest, shared.relayed, std::move(tx));
  auto playout = playout::Playout::start(shared.latest, shared.notify);
  if (!playout) {
    return std::unexpected(Error{Error::Kind::Thread, playout.error().message()});
  }
  try {
    auto thread =
        std::make_shared<Thread>(std::move(*receiver), std::move(*playout), shared, deps.thread);
    std::thread t([thread, rx = std::move(rx)]() mutable {
      pthread_setname_np(pthread_self(), "media");
      thread->run(rx);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(Error{Error::Kind::Thread, e.code().message()});
  }
  return handle;
}

}  // namespace server::media
