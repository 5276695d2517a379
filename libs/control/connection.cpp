// One accepted connection of the control port: its pairing permit, the TLS
// handshake within the Hello's limit, the channel binding, the presenter and
// the close. The only place that includes the TLS stream.
#include "control/connection.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <mutex>

#include "base/log.hpp"
#include "control/stream_link.hpp"
#include "control/tasks.hpp"
#include "pairing/constants.hpp"

namespace control::server {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using TlsLink = BasicLink<TlsStream>;

namespace {

// Guards binding_observer, which is set from one place and called from every handshake that
// succeeds. The observer runs with this mutex held, so it must not set an observer itself: the
// mutex isn't recursive.
std::mutex observer_mutex;
std::function<void(const Key&)> binding_observer;

// Derives the key from the finished handshake, so both ends get the same bytes only with the same
// label and length and, as here, no context. On failure the error queue is emptied: OpenSSL keeps
// it per thread, and a leftover entry could be taken for the error of a later TLS call of another
// connection.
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
  // Without a pass, neither the log nor the audit gets a line; with one, both carry the count of
  // what was left out before.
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

}  // namespace

// Each early return gives up what the task holds by leaving scope: the permit, the socket or the
// stream. The permit is taken before any TLS work, so an address over its limit costs no
// handshake, and it is moved into the presenter at the end.
async::Task<void> connection(std::shared_ptr<Server> server, tcp::socket socket, Spawn spawn) {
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
  // Created before the handshake and handed on to the presenter, which counts kHelloLimit from the
  // same created(). Handshake and Hello thus share one limit: a handshake of two seconds leaves
  // the Hello two seconds less.
  session::Session session(server->shared()->timeouts(), server->now());
  // An idle connection must not hold its permit for the whole pairing limit.
  const base::Instant deadline =
      std::min(session.deadline(), base::saturating_add(session.created(), kHelloLimit));

  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may still run after this coroutine has returned; the
  // flag below is shared for the same reason.
  auto stream = std::make_shared<TlsStream>(std::move(socket), *server->tls());
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  // An error means that the timer was cancelled. At the deadline, closing the socket makes the
  // pending handshake complete with an error, which resumes the coroutine.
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
  // Checked before the handshake's result, so that a handshake cut short by the stop isn't
  // recorded as a TLS failure.
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return;  // the thread stops
  }
  // After a timeout, hs tells only of the closed socket, so the flag decides which reason is
  // written.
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
                                                 session, ip, room, std::nullopt, std::move(spawn));
  if (!out.quiet) {
    base::log("control", audit::with_left_out(fmt::format("{}: closed ({})", ip.to_string(),
                                                          session::display(out.end)),
                                              out.left_out));
  }
  co_await link->close();
}

// An empty function removes the observer. The lock makes this wait for a call in progress.
void set_binding_observer_for_testing(std::function<void(const Key&)> observer) {
  std::lock_guard lock(observer_mutex);
  binding_observer = std::move(observer);
}

}  // namespace control::server
