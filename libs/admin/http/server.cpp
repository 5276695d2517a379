#include "admin/http/server.hpp"

#include <openssl/ssl.h>

#include <array>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "admin/auth/sessions.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace admin::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::string_body>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After an answer to an unread body, how long the rest may arrive before the
// socket closes: closing at once would reset the connection under the answer.
constexpr std::chrono::seconds kDrainTime{2};

std::string peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : canonical_ip(ep.address().to_string());
}

Request to_request(const Parser& parser, std::string peer) {
  const auto& head = parser.get();
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  for (const auto& f : head) {
    req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  req.peer = std::move(peer);
  return req;
}

bhttp::response<bhttp::string_body> to_beast(Response r, unsigned version, bool keep_alive,
                                             bool head) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(r.status), version};
  for (auto& h : r.headers) {
    out.insert(h.name, h.value);
  }
  out.body() = std::move(r.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (head) {
    out.body().clear();  // Content-Length still tells the GET's size
  }
  return out;
}

async::Task<Response> run_handler(const Handler& handler, Request& req) {
  // A handler's fault costs its request, never the connection loop or the server.
  try {
    co_return co_await handler(req);
  } catch (const std::exception& e) {
    // The text may hold what the client sent: quoted and capped like any peer text.
    base::log("admin", fmt::format("{} {} failed: {}", req.method, req.path(),
                                   base::quote_capped(e.what())));
  }
  co_return plain(500, "Internal Server Error");
}

// The answer to a request that can't be parsed (400, or 431 for a head over
// the limit); none when the peer closed, went quiet or the read was cancelled.
std::optional<int> head_error_status(const boost::system::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  return ec == bhttp::error::header_limit ? 431 : 400;
}

// Writes `res` with the security headers and "Connection: close".
template <class Stream>
async::Task<void> answer_and_close(Stream& stream, Response res, const ServerOptions& opt) {
  security_headers(res);
  auto out = to_beast(std::move(res), 11, false, false);
  beast::get_lowest_layer(stream).expires_after(opt.io_timeout);
  co_await bhttp::async_write(stream, out, kTuple);
}

// Serves requests on one connection until it ends. `unread` tells the caller
// that a body was left unread, so the socket must be drained before closing.
template <class Stream>
async::Task<void> exchange(Stream& stream, const Router& router, const ServerOptions& opt,
                           std::string peer, ConnectionCount::Ticket& ticket, bool& unread) {
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
    parser.body_limit(boost::none);  // decided per route below
    beast::get_lowest_layer(stream).expires_after(first ? opt.first_head_timeout : opt.io_timeout);
    if (!first) {
      ticket.waiting(true);  // the first wait began at the accept, handshake included
    }
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    if (ec) {
      ticket.waiting(false);
      if (auto status = head_error_status(ec)) {
        co_await answer_and_close(stream, empty(*status), opt);
        unread = true;
      }
      co_return;  // closed or timed out: nothing to answer
    }
    Request req = to_request(parser, peer);
    if (auto status = framing_refusal(parser.get().version(), req.headers)) {
      // Where the body ends is unknown: nothing after it can be read as a request.
      ticket.waiting(false);
      co_await answer_and_close(stream, empty(*status), opt);
      unread = true;
      co_return;
    }
    if (auto refused = opt.gate ? opt.gate(req) : std::nullopt) {
      // The body, if any, is left unread: answer and close.
      ticket.waiting(false);
      bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
      auto out = to_beast(std::move(*refused), parser.get().version(),
                          !has_body && parser.get().keep_alive(), req.method == "HEAD");
      beast::get_lowest_layer(stream).expires_after(opt.io_timeout);
      auto [gec, gn] = co_await bhttp::async_write(stream, out, kTuple);
      if (gec || has_body || !parser.get().keep_alive()) {
        unread = has_body;
        co_return;
      }
      continue;
    }
    auto match = router.match(req.method, req.path());
    bool signed_in = opt.signed_in && opt.signed_in(req.headers);
    auto length = parser.content_length();
    auto plan =
        plan_body(length ? std::optional<std::uint64_t>(*length) : std::nullopt, parser.chunked(),
                  match.body_limit, signed_in, opt.unauthenticated_body_max);
    bool close = !parser.get().keep_alive();
    bool refused = false;
    // Until its body has come the request is unanswered, and may be closed to
    // make room like one whose head hasn't come.
    if (plan != BodyPlan::read || match.outcome != Router::Outcome::found) {
      ticket.waiting(false);
    }
    Response res;
    if (plan == BodyPlan::refuse) {
      res = auth::forbidden();
      close = unread = true;
    } else if (match.outcome != Router::Outcome::found) {
      res = match.outcome == Router::Outcome::not_found ? not_found()
                                                        : method_not_allowed(match.allow);
      if (plan != BodyPlan::none) {
        close = unread = true;
      }
    } else {
      if (plan == BodyPlan::too_large) {
        req.body_too_large = true;
        close = unread = true;
      } else if (plan == BodyPlan::read) {
        // Due from the end of the head: without a session, a body that doesn't
        // come holds its connection for less time.
        beast::get_lowest_layer(stream).expires_after(signed_in ? opt.io_timeout
                                                                : opt.unauthenticated_body_timeout);
        // Only for a body we will read: a client that waits for it never sends a refused one.
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_,
                                                   parser.get().version()};
          auto [cec, cn] = co_await bhttp::async_write(stream, go_on, kTuple);
          if (cec) {
            co_return;
          }
        }
        const std::size_t limit =
            read_limit(match.body_limit, signed_in, opt.unauthenticated_body_max);
        parser.body_limit(limit);
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
        ticket.waiting(false);
        if (bec == bhttp::error::body_limit) {
          refused = limit < match.body_limit;  // a chunked body without a session
          req.body_too_large = !refused;
          close = unread = true;
        } else if (bec) {
          if (head_error_status(bec)) {
            co_await answer_and_close(stream, empty(400), opt);  // a malformed chunk
            unread = true;
          }
          co_return;
        } else {
          req.body = std::move(parser.get().body());
        }
      }
      if (refused) {
        res = auth::forbidden();
      } else {
        res = co_await run_handler(*match.handler, req);
      }
    }
    security_headers(res);
    auto out = to_beast(std::move(res), parser.get().version(), !close, req.method == "HEAD");
    beast::get_lowest_layer(stream).expires_after(opt.io_timeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, out, kTuple);
    if (wec || close) {
      co_return;
    }
  }
}

// Half-closes, then reads and drops what the client still sends for a moment.
async::Task<void> drain(beast::tcp_stream& tcp) {
  boost::system::error_code ignored;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
  tcp.expires_after(kDrainTime);
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await tcp.async_read_some(asio::buffer(sink), kTuple);
    if (ec) {
      co_return;
    }
  }
}

async::Task<void> plain_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                   ServerOptions opt, ConnectionCount::Ticket ticket) {
  auto peer = peer_of(socket);
  beast::tcp_stream stream(std::move(socket));
  // Declared after the stream, so its closer goes before the stream does.
  ConnectionCount::Ticket mine = std::move(ticket);
  mine.on_evict([&stream] { stream.close(); });
  bool unread = false;
  co_await exchange(stream, *router, opt, std::move(peer), mine, unread);
  if (unread) {
    co_await drain(stream);
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

async::Task<void> tls_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                 std::shared_ptr<asio::ssl::context> context, ServerOptions opt,
                                 ConnectionCount::Ticket ticket) {
  auto peer = peer_of(socket);
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
  // Declared after the stream, so its closer goes before the stream does.
  ConnectionCount::Ticket mine = std::move(ticket);
  mine.on_evict([&stream] { beast::get_lowest_layer(stream).close(); });
  beast::get_lowest_layer(stream).expires_after(opt.handshake_timeout);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) {
    co_return;
  }
  bool unread = false;
  co_await exchange(stream, *router, opt, std::move(peer), mine, unread);
  // close_notify, bounded by the drain time; then, after an unread body, let
  // the rest arrive so the client reads the answer instead of a reset.
  beast::get_lowest_layer(stream).expires_after(kDrainTime);
  co_await stream.async_shutdown(kTuple);
  if (unread) {
    co_await drain(beast::get_lowest_layer(stream));
  }
}

// The accepted connection's ticket, or none after closing it (over a limit).
std::optional<ConnectionCount::Ticket> admit(const std::shared_ptr<ConnectionCount>& count,
                                             tcp::socket& socket) {
  auto ticket = ConnectionCount::admit(count, peer_of(socket));
  if (!ticket) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  return ticket;
}

async::Task<void> pause_after_accept_error(asio::any_io_executor ex) {
  asio::steady_timer timer(ex, std::chrono::milliseconds(100));
  co_await timer.async_wait(kTuple);
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
  static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ConnectionCount::Ticket::~Ticket() {
  if (count_) {
    count_->release(id_);
  }
}

void ConnectionCount::Ticket::waiting(bool waiting) {
  if (!count_) {
    return;
  }
  std::lock_guard lock(count_->mutex_);
  if (auto it = count_->slots_.find(id_); it != count_->slots_.end()) {
    it->second.waiting_since = waiting ? count_->next_wait_++ : 0;
  }
}

void ConnectionCount::Ticket::on_evict(std::function<void()> close) {
  if (!count_) {
    return;
  }
  {
    std::lock_guard lock(count_->mutex_);
    if (auto it = count_->slots_.find(id_); it != count_->slots_.end()) {
      it->second.close = std::move(close);
      return;
    }
  }
  if (close) {
    close();  // chosen to make room before it could say how to close
  }
}

std::optional<ConnectionCount::Ticket> ConnectionCount::admit(
    const std::shared_ptr<ConnectionCount>& count, const std::string& client) {
  std::function<void()> close_victim;
  std::optional<Ticket> ticket;
  {
    std::lock_guard lock(count->mutex_);
    auto known = count->per_client_.find(client);
    if (known != count->per_client_.end() && known->second >= count->max_per_client_) {
      return std::nullopt;
    }
    // Full: the one idling longest before its answer makes room, so idle floods lock none out.
    if (count->total_ >= count->max_total_) {
      close_victim = count->evict_longest_waiting();
      if (!close_victim) {
        return std::nullopt;
      }
    }
    ++count->per_client_[client];
    ++count->total_;
    const auto id = count->next_id_++;
    // A new connection waits for its request head from the start.
    count->slots_.emplace(id, Slot{client, count->next_wait_++, {}});
    ticket.emplace(Ticket(count, id));
  }
  if (close_victim) {
    close_victim();
  }
  return ticket;
}

std::size_t ConnectionCount::open() const {
  std::lock_guard lock(mutex_);
  return total_;
}

// Takes the place of the connection waiting longest for its request and
// returns how to close it (a no-op closer when it hasn't said yet: it then
// closes itself when it does); an empty function when none is waiting.
std::function<void()> ConnectionCount::evict_longest_waiting() {
  auto victim = slots_.end();
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    const auto since = it->second.waiting_since;
    if (since != 0 && (victim == slots_.end() || since < victim->second.waiting_since)) {
      victim = it;
    }
  }
  if (victim == slots_.end()) {
    return {};
  }
  auto close = std::move(victim->second.close);
  release_locked(victim->first);
  return close ? close : [] {};
}

bool ConnectionCount::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return release_locked(id);
}

bool ConnectionCount::release_locked(std::uint64_t id) {
  auto slot = slots_.find(id);
  if (slot == slots_.end()) {
    return false;
  }
  --total_;
  if (auto it = per_client_.find(slot->second.client);
      it != per_client_.end() && --it->second == 0) {
    per_client_.erase(it);
  }
  slots_.erase(slot);
  return true;
}

TlsHolder::TlsHolder(std::shared_ptr<asio::ssl::context> context) : context_(std::move(context)) {}

std::shared_ptr<asio::ssl::context> TlsHolder::current() const {
  std::lock_guard lock(mutex_);
  return context_;
}

void TlsHolder::replace(std::shared_ptr<asio::ssl::context> context) {
  std::lock_guard lock(mutex_);
  context_ = std::move(context);
}

void restrict_to_tls13_http11(asio::ssl::context& context) {
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // people sign in by password, not cert
  // Only HTTP/1.1 is spoken: a client offering h2 alone is refused rather than misread.
  SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
}

namespace {

// Accepts until the acceptor is closed; `connection(socket, ticket)` makes the
// task of each connection admitted.
template <typename MakeConnection>
async::Task<void> accept_loop(tcp::acceptor acceptor, ServerOptions options,
                              MakeConnection connection) {
  auto count = std::make_shared<ConnectionCount>(options.max_connections, options.max_per_client);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
      co_return;
    }
    if (ec) {
      co_await pause_after_accept_error(acceptor.get_executor());  // out of descriptors, say
      continue;
    }
    auto ticket = admit(count, socket);
    if (!ticket) {
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), connection(std::move(socket), std::move(*ticket)),
                   asio::detached);
  }
}

}  // namespace

async::Task<void> serve_plain(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                              ServerOptions options) {
  return accept_loop(std::move(acceptor), options,
                     [router, options](tcp::socket socket, ConnectionCount::Ticket ticket) {
                       return plain_connection(std::move(socket), router, options,
                                               std::move(ticket));
                     });
}

async::Task<void> serve_tls(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                            std::shared_ptr<TlsHolder> tls, ServerOptions options) {
  // Each connection keeps the configuration it was accepted with.
  return accept_loop(std::move(acceptor), options,
                     [router, tls, options](tcp::socket socket, ConnectionCount::Ticket ticket) {
                       return tls_connection(std::move(socket), router, tls->current(), options,
                                             std::move(ticket));
                     });
}

}  // namespace admin::http
