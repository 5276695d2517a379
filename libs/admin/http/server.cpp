#include "admin/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <exception>
#include <tuple>
#include <variant>
#include <vector>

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
// How long a connection's TLS close waits for the client's close_notify.
constexpr std::chrono::seconds kCloseTime{2};
// After a refusal that left a body unread, how long the close (close_notify,
// then the drain) may take: closing at once would reset the connection under
// the answer, and a client has read it long before this.
constexpr std::chrono::milliseconds kRefusedCloseTime{500};
// Each connection's send buffer (the kernel doubles it), so a client that
// doesn't read pins little memory; its writes then wait on it.
constexpr int kSendBuffer = 64 * 1024;
// With this mark the socket is writable only once nothing is left unsent.
constexpr int kUnsentMark = 1;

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

Head head_of(const Parser& parser) {
  const auto length = parser.content_length();
  return Head{.version = parser.get().version(),
              .keep_alive = parser.get().keep_alive(),
              .content_length = length ? std::optional<std::uint64_t>(*length) : std::nullopt,
              .chunked = parser.chunked()};
}

// How a read ended, as the decisions need it.
ReadFault read_fault(const boost::system::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return ReadFault::quiet;
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit) {
    return ReadFault::over_limit;
  }
  return ReadFault::malformed;
}

// Reads the body `read` asks for into `req`.
template <class Stream>
async::Task<Answer> read_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                              const ReadBody& read, Request& req) {
  beast::get_lowest_layer(stream).expires_after(read.timeout);
  if (read.send_continue) {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, parser.get().version()};
    auto [ec, n] = co_await bhttp::async_write(stream, go_on, kTuple);
    if (ec) {
      co_return Close{};
    }
  }
  parser.body_limit(read.limit);
  boost::system::error_code ec;
  while (!ec && !parser.is_done()) {
    std::tie(ec, std::ignore) = co_await bhttp::async_read_some(stream, buffer, parser, kTuple);
    if (read.signed_in) {
      // A signed-in upload may take long on a slow link, as long as it comes.
      beast::get_lowest_layer(stream).expires_after(read.timeout);
    }
  }
  if (ec) {
    co_return after_body(read, read_fault(ec));
  }
  req.body = std::move(parser.get().body());
  co_return after_body(read, std::nullopt);
}

// Waits, at most `limit`, until nothing written to `socket` is left unsent,
// so the next request isn't read while its client leaves answers unread.
async::Task<bool> until_sent(tcp::socket& socket, std::chrono::milliseconds limit) {
  asio::steady_timer timer(socket.get_executor(), limit);
  auto done = std::make_shared<bool>(false);
  // The flag keeps a late expiry from cancelling the socket's next operation.
  timer.async_wait([&socket, done](const boost::system::error_code& ec) {
    if (!ec && !*done) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
  *done = true;
  timer.cancel();
  co_return !ec;
}

// What a connection's task hands to the steps that answer a request.
template <class Stream>
struct Connection {
  Stream& stream;
  const ServerOptions& opt;
  ConnectionCount::Ticket& ticket;
  bool& unread;  // a body was left unread: drain before the close
};

// Writes one answer; true when the connection goes on to its next request,
// which is then read only once this answer has left.
template <class Stream>
async::Task<bool> deliver(Connection<Stream> c, Response res, Delivery how) {
  if (how.secured) {
    security_headers(res);
  }
  auto out = to_beast(std::move(res), how.version, how.keep_alive, how.head_only);
  auto& tcp = beast::get_lowest_layer(c.stream);
  // From here the connection waits on its client to take the answer.
  c.ticket.phase(Phase::sending);
  tcp.expires_after(c.opt.io_timeout);
  c.unread = how.unread;
  auto [ec, n] = co_await bhttp::async_write(c.stream, out, kTuple);
  if (ec || !how.keep_alive) {
    co_return false;
  }
  co_return co_await until_sent(tcp.socket(), c.opt.io_timeout);
}

template <class Stream>
async::Task<bool> run_and_deliver(Connection<Stream> c, Run run, Request& req) {
  req.body_too_large = run.body_too_large;
  Response res = co_await run_handler(*run.handler, req);
  co_return co_await deliver(c, std::move(res), run.delivery);
}

async::Task<bool> stop() { co_return false; }

// Carries out an answer: each returns whether the connection goes on.
template <class Stream>
struct Send {
  Connection<Stream> c;
  Request& req;
  async::Task<bool> operator()(Close) const { return stop(); }
  async::Task<bool> operator()(Reply& r) const {
    return deliver(c, std::move(r.response), r.delivery);
  }
  async::Task<bool> operator()(Run& r) const { return run_and_deliver(c, r, req); }
};

// Serves requests on one connection until it ends. `c.unread` tells the
// caller that a body was left unread, so the socket must be drained before
// closing.
template <class Stream>
async::Task<void> exchange(Connection<Stream> c, const Router& router, std::string peer) {
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(c.opt.header_limit));
    parser.body_limit(boost::none);  // the decision sets it
    beast::get_lowest_layer(c.stream).expires_after(first ? c.opt.first_head_timeout
                                                          : c.opt.io_timeout);
    c.ticket.phase(Phase::head);
    auto [ec, n] = co_await bhttp::async_read_header(c.stream, buffer, parser, kTuple);
    Request req;
    Answer answer;
    if (ec) {
      answer = after_failed_head(read_fault(ec));
    } else {
      req = to_request(parser, peer);
      auto decision = decide(head_of(parser), req, router, c.opt);
      if (auto* read = std::get_if<ReadBody>(&decision)) {
        // Until its body has come the request is unanswered, and may be closed
        // to make room; a signed-in upload only when nothing else can be.
        c.ticket.phase(read->signed_in ? Phase::signed_in_body : Phase::body);
        answer = co_await read_body(c.stream, buffer, parser, *read, req);
      } else {
        answer = std::get<Answer>(std::move(decision));
      }
    }
    if (std::holds_alternative<Close>(answer)) {
      co_return;  // nothing to answer
    }
    c.ticket.phase(Phase::answering);
    auto send = std::visit(Send<Stream>{c, req}, answer);
    if (!co_await std::move(send)) {
      co_return;
    }
  }
}

// Half-closes, then reads and drops what the client still sends until the
// stream's time limit.
async::Task<void> drain(beast::tcp_stream& tcp) {
  boost::system::error_code ignored;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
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
  co_await exchange(Connection<beast::tcp_stream>{stream, opt, mine, unread}, *router,
                    std::move(peer));
  mine.phase(Phase::closing);
  if (unread) {
    stream.expires_after(kRefusedCloseTime);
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
  co_await exchange(Connection<beast::ssl_stream<beast::tcp_stream>>{stream, opt, mine, unread},
                    *router, std::move(peer));
  // close_notify; then, after an unread body, let the rest arrive so the
  // client reads the answer instead of a reset. Both within one limit.
  mine.phase(Phase::closing);
  beast::get_lowest_layer(stream).expires_after(unread ? kRefusedCloseTime : kCloseTime);
  co_await stream.async_shutdown(kTuple);
  if (unread) {
    co_await drain(beast::get_lowest_layer(stream));
  }
}

// The accepted connection's ticket, or none after closing it (over a limit).
std::optional<ConnectionCount::Ticket> admit(const std::shared_ptr<ConnectionCount>& count,
                                             tcp::socket& socket, Phase first) {
  auto ticket = ConnectionCount::admit(count, peer_of(socket), first);
  if (!ticket) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  return ticket;
}

// Bounds what a connection's answers may hold of the kernel's memory.
void bound_send_buffer(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::socket::send_buffer_size(kSendBuffer), ignored);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentMark,
               sizeof kUnsentMark);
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

Closable closable(Phase phase) {
  switch (phase) {
    case Phase::handshake:
    case Phase::head:
    case Phase::body:
    case Phase::sending:
    case Phase::closing:
      return Closable::yes;
    case Phase::signed_in_body:
      return Closable::last;
    case Phase::answering:
      return Closable::never;
  }
  return Closable::never;
}

std::optional<std::size_t> place_to_free(std::span<const Place> places) {
  std::map<std::string_view, std::size_t> held;
  for (const auto& p : places) {
    ++held[p.client];
  }
  // Before `b`: from an address holding more, or as many and waiting longer.
  auto before = [&](const Place& a, const Place& b) {
    const auto ha = held[a.client];
    const auto hb = held[b.client];
    return ha != hb ? ha > hb : a.waiting_since < b.waiting_since;
  };
  for (const auto pass : {Closable::yes, Closable::last}) {
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (closable(places[i].phase) == pass && (!chosen || before(places[i], places[*chosen]))) {
        chosen = i;
      }
    }
    if (chosen) {
      return chosen;
    }
  }
  return std::nullopt;
}

ConnectionCount::Ticket::~Ticket() {
  if (count_) {
    count_->release(id_);
  }
}

void ConnectionCount::Ticket::phase(Phase phase) {
  if (!count_) {
    return;
  }
  std::lock_guard lock(count_->mutex_);
  if (auto it = count_->slots_.find(id_); it != count_->slots_.end()) {
    auto& slot = it->second;
    if (slot.phase == Phase::answering && phase != Phase::answering) {
      slot.waiting_since = count_->next_wait_++;
    }
    slot.phase = phase;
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
    const std::shared_ptr<ConnectionCount>& count, const std::string& client, Phase phase) {
  std::function<void()> close_victim;
  std::optional<Ticket> ticket;
  {
    std::lock_guard lock(count->mutex_);
    auto known = count->per_client_.find(client);
    if (known != count->per_client_.end() && known->second >= count->max_per_client_) {
      return std::nullopt;
    }
    if (count->total_ >= count->max_total_) {
      close_victim = count->evict_locked();
      if (!close_victim) {
        return std::nullopt;
      }
    }
    ++count->per_client_[client];
    ++count->total_;
    const auto id = count->next_id_++;
    count->slots_.emplace(id, Slot{client, phase, count->next_wait_++, {}});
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

// Takes the place that place_to_free chooses and returns how to close its
// connection (a no-op closer when it hasn't said yet: it then closes itself
// when it does); an empty function when no place can be freed.
std::function<void()> ConnectionCount::evict_locked() {
  std::vector<Place> places;
  std::vector<std::uint64_t> ids;
  places.reserve(slots_.size());
  ids.reserve(slots_.size());
  for (const auto& [id, slot] : slots_) {
    places.push_back({slot.client, slot.phase, slot.waiting_since});
    ids.push_back(id);
  }
  const auto chosen = place_to_free(places);
  if (!chosen) {
    return {};
  }
  auto& slot = slots_.at(ids[*chosen]);
  auto close = std::move(slot.close);
  release_locked(ids[*chosen]);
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
async::Task<void> accept_loop(tcp::acceptor acceptor, ServerOptions options, Phase first,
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
    auto ticket = admit(count, socket, first);
    if (!ticket) {
      continue;
    }
    bound_send_buffer(socket);
    asio::co_spawn(acceptor.get_executor(), connection(std::move(socket), std::move(*ticket)),
                   asio::detached);
  }
}

}  // namespace

async::Task<void> serve_plain(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                              ServerOptions options) {
  return accept_loop(std::move(acceptor), options, Phase::head,
                     [router, options](tcp::socket socket, ConnectionCount::Ticket ticket) {
                       return plain_connection(std::move(socket), router, options,
                                               std::move(ticket));
                     });
}

async::Task<void> serve_tls(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                            std::shared_ptr<TlsHolder> tls, ServerOptions options) {
  // Each connection keeps the configuration it was accepted with.
  return accept_loop(std::move(acceptor), options, Phase::handshake,
                     [router, tls, options](tcp::socket socket, ConnectionCount::Ticket ticket) {
                       return tls_connection(std::move(socket), router, tls->current(), options,
                                             std::move(ticket));
                     });
}

}  // namespace admin::http
