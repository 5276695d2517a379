// The gateway WebSocket on Beast: the only file that includes it.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/text.hpp"
#include "relay/connection.hpp"
#include "relay/core.hpp"

namespace relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Awaited calls give their error code back as a value beside the result instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A limit on one step: when it passes first, `on_expiry` runs (it closes what
// the step waits on, so the step ends with an error) and expired() is true.
class Limit {
 public:
  template <class F>
  Limit(const asio::any_io_executor& ex, base::Duration d, F on_expiry)
      : timer_(ex), expired_(std::make_shared<bool>(false)) {
    timer_.expires_after(d);
    // The handler shares the flag and not `this`, since it can still be queued when the Limit is
    // gone. Cancelling the timer in the destructor gives it an error code, and then it does
    // nothing.
    timer_.async_wait([flag = expired_, f = std::move(on_expiry)](error_code ec) mutable {
      if (!ec) {
        *flag = true;
        f();
      }
    });
  }
  ~Limit() { timer_.cancel(); }
  // Asked before the step's own error is looked at: after an expiry that error only says that the
  // socket was closed, not that time ran out.
  bool expired() const { return *expired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
};

// Goes down through the WebSocket and TLS layers to the TCP socket, so it serves both stream
// types. No close frame is sent; operations that wait on the socket end with an error.
template <class Ws>
void close_socket(Ws& ws) {
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// The end of the stream as the reader reports it: no text, no error.
bool is_end(const error_code& ec) {
  // The last two codes come from closing the socket on this side; stream_truncated is a TLS peer
  // that left without its closing message.
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

// What the reader's last error says: how the connection ended, or the
// WebSocket client's failure.
template <class Ws>
Connection::Item last_item(const Ws& ws, const error_code& ec) {
  // Has to come before is_end(), which is true for this code as well and would lose the gateway's
  // status and reason.
  if (ec == websocket::error::closed) {
    // The gateway's close frame; code "none" when it gave no status.
    const websocket::close_reason& why = ws.reason();
    return Connection::Ended{true, why.code, std::string(why.reason.data(), why.reason.size())};
  }
  if (is_end(ec)) {
    return Connection::Ended{};
  }
  return std::unexpected(Error{Error::Kind::Connection, ec.message()});
}

// Every address of the interfaces that are up; empty when they can't be read.
std::vector<core::InterfaceAddress> interface_addresses() {
  std::vector<core::InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return out;
  }
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      // Both sides hold the bytes in network order, so they are copied without swapping.
      std::memcpy(b.data(), &in->sin_addr, b.size());
      out.push_back({i->ifa_name, asio::ip::address_v4(b)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      // Takes the 16 address bytes only; the scope id is left behind.
      std::memcpy(b.data(), &in->sin6_addr, b.size());
      out.push_back({i->ifa_name, asio::ip::address_v6(b)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

// One open WebSocket over plain TCP or TLS. A reader coroutine feeds incoming messages into a
// channel, while sends and the close come from the owner. The coroutines and expiry handlers hold
// their own share of the stream, so it can live on for a while after this object is gone.
template <class Next>
class WsConnection final : public Connection {
 public:
  using Ws = websocket::stream<Next>;

  WsConnection(std::shared_ptr<Ws> ws, asio::ip::address local, asio::any_io_executor ex,
               ConnectLimits limits, std::shared_ptr<ssl::context> tls)
      : ws_(std::move(ws)),
        local_(local),
        media_(core::media_address(local, interface_addresses())),
        ex_(std::move(ex)),
        limits_(limits),
        tls_(std::move(tls)) {
    // Small: a flood from the gateway waits in the socket, not in memory.
    auto [tx, rx] = async::channel<Item>(4);
    incoming_ = std::move(rx);
    // The reader gets the stream and the sender but not `this`. It runs until a read fails or the
    // channel refuses an item.
    asio::co_spawn(ex_, reader(ws_, std::move(tx)), asio::detached);
  }

  // The reader may be waiting in a read at this point; closing the socket ends that read, and the
  // coroutine then lets go of the stream.
  ~WsConnection() override {
    incoming_.close();
    // A close under way shuts the socket itself once it is done.
    if (!closing_) {
      close_socket(*ws_);
    }
  }

  async::Receiver<Item>& incoming() override { return incoming_; }

  // Beast allows one write at a time on a stream, so the caller must await each send before it
  // starts the next.
  async::Task<std::optional<Error>> send_text(std::string text) override {
    // A failed write may have left part of a frame on the wire, so nothing more can follow it. The
    // flag is also set once close() has begun.
    if (write_failed_) {
      co_return Error{Error::Kind::Closed, {}};
    }
    Limit limit(ex_, limits_.send, [ws = ws_] { close_socket(*ws); });
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), kTuple);
    (void)n;
    // The usual cause is a gateway that stops reading until the send buffer is full. The socket is
    // closed by now, so the reader comes to its end as well.
    if (limit.expired()) {
      write_failed_ = true;
      co_return Error{Error::Kind::Stalled, {}};
    }
    if (ec) {
      write_failed_ = true;
      co_return Error{Error::Kind::Connection, ec.message()};
    }
    co_return std::nullopt;
  }

  async::Task<void> close() override {
    // After a failed send there is no close handshake; closing_ stays false and the destructor
    // closes the socket. A second close() also ends here.
    if (write_failed_) {
      co_return;
    }
    // Both flags are set before the coroutine starts: the first keeps later sends from following
    // the close frame, the second tells the destructor to leave the socket to finish_close().
    write_failed_ = true;
    closing_ = true;
    // Beast's close goes on reading until the gateway answers; the caller
    // does not wait for that, so it runs on its own within the close limit.
    asio::co_spawn(ex_, finish_close(ws_, limits_.close, tls_), asio::detached);
    co_return;
  }

  const asio::ip::address& local_ip() const override { return local_; }
  const std::optional<asio::ip::address>& media_ip() const override { return media_; }

 private:
  // Each pass reads one whole message and waits until the channel has taken it before reading on.
  // The last item sent is how the connection ended; nothing follows it.
  static async::Task<void> reader(std::shared_ptr<Ws> ws, async::Sender<Item> tx) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buffer, kTuple);
      (void)n;
      if (ec) {
        co_await tx.send(last_item(*ws, ec));
        co_return;
      }
      // Binary messages are dropped. The buffer has to be emptied here too, because async_read
      // appends, and the next text would otherwise start with these bytes.
      if (!ws->got_text()) {
        buffer.consume(buffer.size());
        continue;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      Item item(std::move(text));
      if (!co_await tx.send(std::move(item))) {
        co_return;
      }
    }
  }

  // Takes its arguments by value, so the coroutine keeps the stream and the TLS context alive when
  // the connection is destroyed before the gateway answers.
  static async::Task<void> finish_close(std::shared_ptr<Ws> ws, base::Duration limit_for,
                                        std::shared_ptr<ssl::context> tls) {
    auto ex = co_await asio::this_coro::executor;
    {
      Limit limit(ex, limit_for, [ws] { close_socket(*ws); });
      // The code `none` sends a close frame without a status.
      auto [ec] = co_await ws->async_close(websocket::close_code::none, kTuple);
      (void)ec;
    }
    // Reached whether the handshake succeeded, failed or ran out of time; in the last case the
    // socket is closed already and the error is ignored.
    close_socket(*ws);
    (void)tls;  // held until the TLS session is gone
  }

  std::shared_ptr<Ws> ws_;
  asio::ip::address local_;
  std::optional<asio::ip::address> media_;
  asio::any_io_executor ex_;
  ConnectLimits limits_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream's TLS session
  async::Receiver<Item> incoming_;
  // Means that no more writes may start; set by a failed send or by close() and never reset.
  bool write_failed_ = false;
  bool closing_ = false;
};

asio::ip::address plain_address(const asio::ip::address& a) {
  // A dual-stack socket reports IPv4 peers v4-mapped; the media address must be plain IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    // A v4-mapped address carries the IPv4 address in the last 4 of its 16 bytes; this takes those
    // out.
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Resolves and connects within the limit.
async::Task<std::expected<std::shared_ptr<beast::tcp_stream>, Error>> connect_tcp(
    const std::string& host, std::uint16_t port, base::Duration limit_for) {
  auto ex = co_await asio::this_coro::executor;
  // Shared, because the expiry handler holds the stream and the resolver too and can outlive this
  // coroutine.
  auto stream = std::make_shared<beast::tcp_stream>(ex);
  auto resolver = std::make_shared<tcp::resolver>(ex);
  // One limit covers both steps: of 10 seconds, a lookup that takes 4 leaves 6 for connecting. The
  // handler stops both, as it can't tell which one is waiting.
  Limit limit(ex, limit_for, [stream, resolver] {
    resolver->cancel();
    stream->close();
  });
  auto [rec, results] = co_await resolver->async_resolve(host, std::to_string(port), kTuple);
  if (limit.expired()) {
    co_return std::unexpected(Error{Error::Kind::ConnectTimeout, {}});
  }
  if (rec) {
    co_return std::unexpected(Error{Error::Kind::Connect, rec.message()});
  }
  if (results.empty()) {
    co_return std::unexpected(Error{Error::Kind::Connect, "could not resolve to any address"});
  }
  // Tries the addresses in turn until one connects; when none does, the error is that of the last
  // attempt.
  auto [cec, ep] = co_await stream->async_connect(results, kTuple);
  (void)ep;
  if (limit.expired()) {
    co_return std::unexpected(Error{Error::Kind::ConnectTimeout, {}});
  }
  if (cec) {
    co_return std::unexpected(Error{Error::Kind::Connect, cec.message()});
  }
  co_return stream;
}

// A fresh client configuration: TLS 1.3 only, peers verified, no ALPN.
std::expected<std::shared_ptr<ssl::context>, Error> tls_context(const ConnectOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  // Minimum and maximum are the same, so a server that speaks at most TLS 1.2 fails in the
  // handshake.
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  error_code ec;
  // The given certificates take the place of the system's roots; they are not added to them.
  if (options.trusted_pem_for_testing) {
    ctx->add_certificate_authority(asio::buffer(*options.trusted_pem_for_testing), ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  if (ec) {
    return std::unexpected(Error{Error::Kind::Tls, ec.message()});
  }
  // This checks the certificate's chain. Whether it belongs to the server asked for is set per
  // session by name_server().
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// The server name: an IP literal is matched against the certificate's IP
// entries and sent without SNI; a DNS name is matched and sent as SNI.
std::optional<Error> name_server(SSL* ssl, const std::string& host) {
  const Error refused{Error::Kind::ServerName, {}};
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  if (!ec) {
    // Without this, a valid certificate issued for some other server would pass.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return refused;
    }
    return std::nullopt;
  }
  if (!valid_dns_name(host)) {
    return refused;
  }
  // Two separate settings: the first is the name the client sends, the second the name the
  // certificate is checked against. Both have to succeed.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return refused;
  }
  return std::nullopt;
}

// The last step for both schemes. The stream must be connected and, for https, past its TLS
// handshake; on success it passes to a WsConnection with the TLS context.
template <class Next>
async::Task<Opened> upgrade(std::shared_ptr<websocket::stream<Next>> ws, std::string authority,
                            asio::ip::address local, ConnectOptions options,
                            std::shared_ptr<ssl::context> tls) {
  auto ex = co_await asio::this_coro::executor;
  // A longer message makes the read fail, which reaches the owner as the reader's last item.
  ws->read_message_max(options.max_message);
  // The decorator edits the request while the handshake builds it, so it has to be set first.
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  Limit limit(ex, options.limits.websocket, [ws] { close_socket(*ws); });
  // The authority goes out as the Host header, with its port when the address names one.
  auto [ec] = co_await ws->async_handshake(authority, "/ws/room", kTuple);
  if (limit.expired()) {
    co_return std::unexpected(Error{Error::Kind::WebSocketTimeout, {}});
  }
  if (ec) {
    co_return std::unexpected(Error{Error::Kind::WebSocket, ec.message()});
  }
  co_return std::make_unique<WsConnection<Next>>(std::move(ws), local, ex, options.limits,
                                                 std::move(tls));
}

}  // namespace

// Takes the address apart, connects, runs the TLS handshake for https and then upgrades to a
// WebSocket. These three network steps each have a limit and a timeout error of their own, so the
// caller can tell where it stopped.
async::Task<Opened> open(std::string server, ConnectOptions options) {
  bool secure = false;
  std::string authority;
  if (server.starts_with("https://")) {
    secure = true;
    // Cuts off the 8 characters of the scheme; the rest is used as it stands.
    authority = server.substr(8);
  } else if (server.starts_with("http://") && options.allow_plain_for_testing) {
    authority = server.substr(7);
  } else {
    co_return std::unexpected(Error{Error::Kind::NotHttp, {}});
  }
  const auto [host, port] = split_authority(authority, secure ? 443 : 80);
  auto tcp_stream = co_await connect_tcp(host, port, options.limits.connect);
  if (!tcp_stream) {
    co_return std::unexpected(std::move(tcp_stream.error()));
  }
  // Small request-reply messages: Nagle would hold each behind the previous ack.
  error_code nodelay_ignored;
  (*tcp_stream)->socket().set_option(tcp::no_delay(true), nodelay_ignored);
  error_code lec;
  // Read here because the stream is moved away below. It is the address this machine uses to reach
  // the gateway, from which the media address is worked out.
  const auto endpoint = (*tcp_stream)->socket().local_endpoint(lec);
  if (lec) {
    co_return std::unexpected(Error{Error::Kind::Connect, lec.message()});
  }
  const auto local = plain_address(endpoint.address());
  if (!secure) {
    // Moves the TCP stream out of its shared pointer; from here on only the WebSocket stream may
    // be used.
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(**tcp_stream));
    co_return co_await upgrade(std::move(ws), authority, local, std::move(options), nullptr);
  }
  auto ctx = tls_context(options);
  if (!ctx) {
    co_return std::unexpected(std::move(ctx.error()));
  }
  using Tls = ssl::stream<beast::tcp_stream>;
  auto ws = std::make_shared<websocket::stream<Tls>>(std::move(**tcp_stream), **ctx);
  // Has to come before the handshake, which sends the name and checks the certificate against it.
  if (auto bad = name_server(ws->next_layer().native_handle(), host)) {
    co_return std::unexpected(std::move(*bad));
  }
  auto ex = co_await asio::this_coro::executor;
  {
    // The block ends this limit before upgrade() starts its own. Left running, it could close the
    // socket in the middle of the WebSocket handshake.
    Limit limit(ex, options.limits.tls, [ws] { close_socket(*ws); });
    auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (limit.expired()) {
      co_return std::unexpected(Error{Error::Kind::TlsTimeout, {}});
    }
    if (ec) {
      // "certificate verify failed" alone doesn't say what to mend.
      std::string detail = ec.message();
      // X509_V_OK here means that the handshake failed for a reason other than the certificate,
      // and the message stands alone.
      const long verified = SSL_get_verify_result(ws->next_layer().native_handle());
      if (verified != X509_V_OK) {
        detail += ": " + base::quote(X509_verify_cert_error_string(verified));
      }
      co_return std::unexpected(Error{Error::Kind::TlsHandshake, std::move(detail)});
    }
  }
  co_return co_await upgrade(std::move(ws), authority, local, std::move(options), std::move(*ctx));
}

}  // namespace relay
