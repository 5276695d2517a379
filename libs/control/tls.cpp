// The control port: TLS configuration, listener thread, accept loop and the
// per-connection task. The only place that includes the TLS stream.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "base/log.hpp"
#include "control/server.hpp"
#include "control/stream_link.hpp"
#include "keystore/ossl.hpp"
#include "keystore/pem.hpp"
#include "pairing/constants.hpp"

namespace control::server {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using TlsLink = BasicLink<TlsStream>;
namespace ossl = keystore::ossl;

namespace {

std::mutex observer_mutex;
std::function<void(const Key&)> binding_observer;

std::optional<Key> export_binding(SSL* ssl) {
  Key out{};
  const auto label = pairing::kTlsExporterLabel;
  if (SSL_export_keying_material(ssl, out.data(), out.size(), label.data(), label.size(), nullptr,
                                 0, 0) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

// Written at most once per address and minute, with the count left out.
void record_tls_failure(const Server& server, const IpAddress& ip, bool timed_out,
                        const std::string& why) {
  const auto pass = server.room().pass("tls_failed", ip, server.now());
  if (!pass) {
    return;
  }
  base::log("control", audit::with_left_out(
                           timed_out ? fmt::format("{}: TLS handshake timed out", ip.to_string())
                                     : fmt::format("{}: TLS: {}", ip.to_string(), why),
                           *pass));
  json::Value f = json::Value::object();
  f.add("ip", json::Value::string(ip.to_string()));
  f.add("error", json::Value::string(why));
  audit::note_left_out(f, *pass);
  server.record("tls_failed", std::move(f));
}

async::Task<void> connection(std::shared_ptr<Server> server, tcp::socket socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) {
    co_return;
  }
  const IpAddress ip = plain(peer.address());
  std::optional<Room::Permit> permit = server->room().take_permit(ip);
  if (!permit) {
    // Reported once per address and minute: a flood can't fill the audit log.
    if (const auto pass = server->room().pass("refused", ip, server->now())) {
      base::log(
          "control",
          audit::with_left_out(
              fmt::format("{}: too many connections pairing; closed", ip.to_string()), *pass));
      json::Value f = json::Value::object();
      f.add("ip", json::Value::string(ip.to_string()));
      f.add("reason", json::Value::string("too_many_pairing"));
      audit::note_left_out(f, *pass);
      server->record("refused", std::move(f));
    }
    socket.close(ec);
    co_return;
  }
  const auto local = socket.local_endpoint(ec);
  if (ec) {
    co_return;
  }
  const IpAddress room = plain(local.address());
  session::Session session(server->shared()->timeouts(), server->now());
  // An idle connection must not hold its permit for the whole pairing limit.
  const base::Instant deadline =
      std::min(session.deadline(), base::saturating_add(session.created(), kHelloLimit));

  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<TlsStream>(std::move(socket), *server->tls());
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  timer.async_wait([stream, timed_out](boost::system::error_code e) {
    if (e) {
      return;
    }
    *timed_out = true;
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  });
  auto [hs] = co_await stream->async_handshake(ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (*timed_out || hs) {
    record_tls_failure(*server, ip, *timed_out, *timed_out ? "timed out" : hs.message());
    co_return;  // the permit and the socket go with the task
  }
  const auto binding = export_binding(stream->native_handle());
  if (!binding) {
    co_return;
  }
  {
    std::lock_guard lock(observer_mutex);
    if (binding_observer) {
      binding_observer(*binding);
    }
  }
  auto link = TlsLink::start(stream, ex);
  std::vector<std::uint8_t> bytes(binding->begin(), binding->end());
  const Outcome out = co_await server->presenter(*link, std::move(bytes), std::move(permit),
                                                 session, ip, room, std::nullopt);
  if (!out.quiet) {
    base::log("control", audit::with_left_out(fmt::format("{}: closed ({})", ip.to_string(),
                                                          session::display(out.end)),
                                              out.left_out));
  }
  co_await link->close();
}

async::Task<void> serve(std::shared_ptr<Server> server, std::shared_ptr<tcp::acceptor> acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      base::log("control", fmt::format("accept: {}", ec.message()));
      co_await async::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, connection(server, std::move(socket)), asio::detached);
  }
}

}  // namespace

void set_binding_observer_for_testing(std::function<void(const Key&)> observer) {
  std::lock_guard lock(observer_mutex);
  binding_observer = std::move(observer);
}

std::expected<TlsConfig, Error> tls_config(std::string_view cert_pem, std::string_view key_pem) {
  const auto certificate = [](std::string detail) {
    return std::unexpected(Error{Error::Kind::Certificate, std::move(detail)});
  };
  ERR_clear_error();
  auto chain = keystore::pem::certificates(cert_pem);
  if (!chain) {
    return certificate(chain.error().text());
  }
  if (!chain->readable) {
    return certificate(std::move(chain->stop));
  }
  // An encrypted key is passed over: the server never asks for a password.
  auto key = keystore::pem::private_key(key_pem);
  if (!key) {
    return std::unexpected(Error{Error::Kind::Key, key.error().text()});
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_num_tickets(c, 0);
  if (SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384") != 1) {
    return certificate(ossl::error_text());
  }
  const auto& certificates = chain->certificates;
  if (certificates.empty()) {
    return certificate("no certificate found");
  }
  if (SSL_CTX_use_certificate(c, certificates.front().get()) != 1) {
    return certificate(ossl::error_text());
  }
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, certificates[i].get()) != 1) {
      return certificate(ossl::error_text());
    }
  }
  if (SSL_CTX_use_PrivateKey(c, key->get()) != 1 || SSL_CTX_check_private_key(c) != 1) {
    return certificate(ossl::error_text());
  }
  return TlsConfig(std::move(ctx));
}

std::expected<std::uint16_t, Error> start(const IpAddress& address, std::uint16_t port,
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
  const auto protocol = endpoint.protocol();
  try {
    std::thread t([fd, protocol, server] {
      pthread_setname_np(pthread_self(), "control");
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
      asio::co_spawn(*io, serve(server, acceptor), asio::detached);
      io->run();
    });
    t.detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return std::unexpected(Error{Error::Kind::Listener, e.code().message()});
  }
  return bound.port();
}

}  // namespace control::server
