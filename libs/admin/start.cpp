/*
 * Starts the console and the download page and returns an Admin that holds what runs. start binds
 * the sockets, picks the certificate, starts the runtime and then spawns serve_all, which takes
 * over the sockets and serves on them. A problem with the console's own port or certificate ends
 * the start with an error, while a download port that cannot be bound is only logged. The shared
 * AppState links the console, both download listeners and the later calls on Admin.
 */
#include "admin/start.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "admin/listen.hpp"
#include "admin/router.hpp"
#include "admin/site/logo.hpp"
#include "admin/site/serve.hpp"
#include "admin/tls/served.hpp"
#include "base/file.hpp"
#include "base/log.hpp"

namespace admin {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Listener {
  base::UniqueFd fd;
  bool tls = false;
};

// Reads the current flags first, so that O_NONBLOCK is added without clearing the others. An empty
// error code means success.
std::error_code set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::last_error();
  }
  return {};
}

// Asks the socket itself, which also gives the real port when it was bound to port 0. The address
// is read as IPv4, so the socket must be an IPv4 one.
std::optional<std::uint16_t> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  return ntohs(addr.sin_port);
}

// Tries the HTTP port, then the HTTPS port, each on its own. The result may hold two listeners,
// one or none, and a port that failed is left out.
std::vector<Listener> bind_download_listeners(const config::Config& cfg) {
  std::vector<Listener> out;
  for (auto [port, tls] : {std::pair{cfg.ports.http, false}, std::pair{cfg.ports.https, true}}) {
    auto fd = listen_ipv4("0.0.0.0", port);
    std::error_code ec = fd ? set_nonblocking(fd->get()) : fd.error();
    if (ec) {
      base::log("admin",
                fmt::format("download page not served on port {}: {}", port, ec.message()));
      continue;
    }
    out.push_back({std::move(*fd), tls});
  }
  return out;
}

tcp::acceptor adopt(const asio::any_io_executor& ex, base::UniqueFd fd) {
  tcp::acceptor acceptor(ex);
  // release gives up ownership of the descriptor, so from here the acceptor is the one to close
  // it. The protocol must match the socket's, which is IPv4.
  acceptor.assign(tcp::v4(), fd.release());
  return acceptor;
}

http::ServerOptions server_options(const std::shared_ptr<AppState>& state) {
  http::ServerOptions o;
  // The options hold the state weakly, so they do not keep it alive. Once it is gone, no request
  // counts as signed in.
  std::weak_ptr<AppState> weak = state;
  o.signed_in = [weak](const http::Headers& headers) {
    auto s = weak.lock();
    return s && s->sessions.of_request(headers, s->now()).has_value();
  };
  return o;
}

// The thread's main task: the relay, the download page, then the console.
async::Task<void> serve_all(async::Runtime* runtime, std::shared_ptr<AppState> state,
                            std::vector<Listener> downloads, base::UniqueFd admin_fd) {
  state->relay.spawn(*runtime);
  auto ex = runtime->executor();
  auto options = server_options(state);
  for (auto& l : downloads) {
    auto acceptor = adopt(ex, std::move(l.fd));
    // The port is read before the acceptor is moved into serve; the task's name needs it.
    const auto port = acceptor.local_endpoint().port();
    // Each download listener runs as a task of its own beside the console. Both get the same
    // download_hits, so a client's HTTP and HTTPS requests count towards one limit.
    runtime->spawn(site::serve(std::move(acceptor), l.tls ? state->tls : nullptr, state->console(),
                               state->download_hits, site::logo),
                   "admin", fmt::format("download page on port {}", port));
  }
  // Waiting here keeps this task, and with it its hold on the state, until the console's server
  // ends. The console is served over TLS only.
  co_await http::serve_tls(adopt(ex, std::move(admin_fd)), router(state), state->tls, options);
}

}  // namespace

void Admin::reload_certificate(config::Config settings) const {
  // Without a runtime the call does nothing. With one it returns at once, and the reload goes on
  // as a task.
  if (runtime) {
    runtime->spawn(state->reload_tls_locked(std::move(settings)), "admin", "certificate reload");
  }
}

bool Admin::browser_share_offered() const {
  return !std::holds_alternative<relay::share::Unavailable>(state->relay.browser_share());
}

std::expected<Admin, Error> start(Path data_dir, std::shared_ptr<audit::AuditLog> audit) {
  return start(std::move(data_dir), std::move(audit), StartOptions{});
}

std::expected<Admin, Error> start(Path data_dir, std::shared_ptr<audit::AuditLog> audit,
                                  StartOptions options) {
  Services& services = options.services;
  auto loaded = config::Config::load_effective(data_dir);
  // Settings that cannot be loaded do not stop the start; the defaults are used.
  const config::Config cfg = loaded ? loaded->config : config::Config::defaults();
  const std::string address = cfg.admin_localhost_only ? "127.0.0.1" : "0.0.0.0";
  // The ports meant for the other services, passed along so that a console port that has to move
  // does not take one of them.
  const std::uint16_t skip[] = {cfg.ports.control, cfg.ports.media, cfg.ports.http,
                                cfg.ports.https};
  auto bound = bind_admin_port(
      cfg.ports.admin, skip, [&](std::uint16_t p) { return listen_ipv4(address, p); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (!bound) {
    return std::unexpected(bound.error());
  }
  relay::Relay relay = options.relay ? *options.relay : relay::Relay::with_options(data_dir, false);
  const auto host = console::server_address(cfg);
  auto chosen = tls::active(data_dir, host, {services.store});
  if (!chosen) {
    return std::unexpected(chosen.error());
  }
  // From here on, an early return also drops the bound socket, which bound still owns.
  if (auto ec = set_nonblocking(bound->fd.get()); ec) {
    return std::unexpected(io_error(ec.message()));
  }
  if (bound->moved) {
    base::log("admin",
              fmt::format("port {} is in use; using {} instead", cfg.ports.admin, bound->port));
    // The new port is saved only now, after the certificate and the socket have worked out, so a
    // start that failed earlier leaves the settings alone. If saving fails, the port still holds
    // for this run.
    if (auto saved = save_admin_port(data_dir, bound->port); !saved) {
      base::log("admin", fmt::format("port {} is for this run only, not saved: {}", bound->port,
                                     saved.error()));
    }
  }
  auto downloads = bind_download_listeners(cfg);
  std::shared_ptr<async::Runtime> runtime;
  // A runtime that cannot start throws; the caller gets an Error like the other failures here.
  try {
    runtime = async::Runtime::start("admin");
  } catch (const std::exception& e) {
    return std::unexpected(io_error(e.what()));
  }
  // The socket's own port: the same as the bound one unless that was 0.
  const std::uint16_t port = local_port(bound->fd.get()).value_or(bound->port);
  auto state = std::make_shared<AppState>(
      data_dir, std::make_shared<http::TlsHolder>(std::move(chosen->config)), chosen->custom,
      std::move(audit), std::move(relay), port, runtime->blocking(), std::move(services));
  Admin admin;
  // Looks for the plain listener. If its port could not be bound, http_port is left as it was.
  // This must come before downloads is moved into serve_all.
  for (const auto& l : downloads) {
    if (!l.tls) {
      admin.http_port = local_port(l.fd.get());
      break;
    }
  }
  admin.state = state;
  admin.port = port;
  // Set only after a move: if 9000 was configured but 9001 was bound, port is 9001 and
  // configured_port is 9000.
  if (bound->moved) {
    admin.configured_port = cfg.ports.admin;
  }
  // The task gets a bare pointer to the runtime that runs it, so it does not own that runtime.
  runtime->spawn(serve_all(runtime.get(), state, std::move(downloads), std::move(bound->fd)),
                 "admin", "");
  // Moved last, because the spawn above still needs the local pointer.
  admin.runtime = std::move(runtime);
  return admin;
}

}  // namespace admin
