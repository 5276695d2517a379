// Starting and stopping the control port: the listener, the thread "control"
// with its runtime and accept loop, and the stop that ends and joins them.
#include "control/start.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "control/connection.hpp"
#include "control/tasks.hpp"

namespace control::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every task ends at its cancellation; this only bounds a fault.
constexpr base::Duration kStopLimit = std::chrono::seconds(5);

struct Service::Thread {
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool stopping = false;
  bool ended = false;
  asio::io_context* io = nullptr;   // while the loop runs
  std::function<void()> stop_loop;  // run on the loop: closes the listener, cancels the tasks
  std::thread thread;
};

namespace {

// The accept loop: one task per connection, until the thread stops.
async::Task<void> serve(std::shared_ptr<Server> server, std::shared_ptr<tcp::acceptor> acceptor,
                        Tasks& tasks) {
  const Spawn spawn = [&tasks](async::Task<void> task) { tasks.spawn(std::move(task), "hold"); };
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return;  // the listener was closed for the stop
      }
      base::log("control", fmt::format("accept: {}", ec.message()));
      co_await async::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    tasks.spawn(connection(server, std::move(socket), spawn), "connection");
  }
}

// Builds the runtime and serves on it until the stop.
void serve_until_stopped(Service::Thread& self, int fd, tcp protocol,
                         std::shared_ptr<Server> server) {
  std::optional<Tasks> tasks;  // outlives the loop and every frame on it
  std::optional<asio::io_context> io;
  std::shared_ptr<tcp::acceptor> acceptor;
  try {
    io.emplace(1);
    acceptor = std::make_shared<tcp::acceptor>(*io);
  } catch (const boost::system::system_error& e) {
    base::log("control", fmt::format("runtime: {}", e.code().message()));
    ::close(fd);
    return;
  }
  boost::system::error_code ec;
  acceptor->assign(protocol, fd, ec);
  if (ec) {
    base::log("control", ec.message());
    ::close(fd);
    return;
  }
  tasks.emplace(io->get_executor());
  {
    std::lock_guard lock(self.mutex);
    if (self.stopping) {
      return;  // the listener closes with its acceptor
    }
    self.io = &*io;
    self.stop_loop = [&] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      tasks->cancel();
    };
  }
  tasks->spawn(serve(std::move(server), acceptor, *tasks), "accept loop");
  io->run();  // until every task has ended
  std::lock_guard lock(self.mutex);
  self.io = nullptr;
  self.stop_loop = nullptr;
}

void run(Service::Thread& self, int fd, tcp protocol, std::shared_ptr<Server> server) {
  pthread_setname_np(pthread_self(), "control");
  serve_until_stopped(self, fd, protocol, std::move(server));
  std::lock_guard lock(self.mutex);
  self.ended = true;
  self.ended_changed.notify_all();
}

}  // namespace

Service::Service(std::unique_ptr<Thread> thread, std::uint16_t port)
    : thread_(std::move(thread)), port_(port) {}

Service::Service(Service&&) noexcept = default;

Service& Service::operator=(Service&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
    port_ = other.port_;
  }
  return *this;
}

Service::~Service() { stop(); }

void Service::stop() {
  if (!thread_) {
    return;
  }
  Thread& t = *thread_;
  base::check(std::this_thread::get_id() != t.thread.get_id(), "control",
              "the thread \"control\" can't stop itself");
  {
    std::unique_lock lock(t.mutex);
    t.stopping = true;
    if (t.io) {
      asio::post(*t.io, t.stop_loop);
    }
    if (!t.ended_changed.wait_for(lock, kStopLimit, [&] { return t.ended; }) && t.io) {
      base::log("control", "tasks still running at the stop; left as they are");
      t.io->stop();
    }
  }
  t.thread.join();
  thread_.reset();
}

std::expected<Service, Error> start(const IpAddress& address, std::uint16_t port,
                                    std::shared_ptr<Server> server) {
  // The listener is bound here, on the caller's thread; the runtime is built
  // on the thread "control", which reports its own failures.
  const auto os_error = [] { return std::generic_category().message(errno); };
  const tcp::endpoint endpoint(address, port);
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(Error{Error::Kind::Port, os_error(), port});
  }
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const std::string why = os_error();
    ::close(fd);
    return std::unexpected(Error{Error::Kind::Port, why, port});
  }
  tcp::endpoint bound;
  socklen_t bound_size = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(fd, bound.data(), &bound_size) != 0) {
    const std::string why = os_error();
    ::close(fd);
    return std::unexpected(Error{Error::Kind::Listener, why});
  }
  bound.resize(bound_size);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const std::string why = os_error();
    ::close(fd);
    return std::unexpected(Error{Error::Kind::Listener, why});
  }
  auto thread = std::make_unique<Service::Thread>();
  try {
    thread->thread =
        std::thread(run, std::ref(*thread), fd, endpoint.protocol(), std::move(server));
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(Error{Error::Kind::Listener, e.code().message()});
  }
  return Service(std::move(thread), bound.port());
}

}  // namespace control::server
