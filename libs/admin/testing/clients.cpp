#include "admin/testing/clients.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace admin::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

async::Task<Connection> Connection::open(std::uint16_t port, bool tls, std::string from) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  socket.open(tcp::v4());
  socket.bind({asio::ip::make_address(from), 0});
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  Connection c;
  c.buffer_ = std::make_unique<beast::flat_buffer>();
  if (!tls) {
    c.plain_ = std::make_unique<beast::tcp_stream>(std::move(socket));
    co_return c;
  }
  c.context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_verify(c.context_->native_handle(), SSL_VERIFY_NONE, nullptr);
  c.tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(
      beast::tcp_stream(std::move(socket)), *c.context_);
  co_await c.tls_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return c;
}

async::Task<void> Connection::send(std::string bytes) {
  if (tls_) {
    co_await asio::async_write(*tls_, asio::buffer(bytes), asio::use_awaitable);
  } else {
    co_await asio::async_write(*plain_, asio::buffer(bytes), asio::use_awaitable);
  }
}

async::Task<std::optional<Answer>> Connection::receive() {
  bhttp::response_parser<bhttp::string_body> parser;
  boost::system::error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await bhttp::async_read(*tls_, *buffer_, parser, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_read(*plain_, *buffer_, parser, kTuple);
  }
  if (ec) {
    co_return std::nullopt;
  }
  co_return parser.release();
}

async::Task<std::vector<Connection>> unanswered_bodies(std::uint16_t port, bool tls,
                                                       std::string head, std::size_t count) {
  constexpr std::size_t kPerAddress = 32;
  std::vector<Connection> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto from = fmt::format("127.0.0.{}", 2 + i / kPerAddress);
    auto c = co_await Connection::open(port, tls, from);
    co_await c.send(head);
    auto interim = co_await c.receive();
    if (!interim || interim->result_int() != 100) {
      throw std::runtime_error(fmt::format("connection {} got no 100 Continue", i));
    }
    out.push_back(std::move(c));
  }
  co_return out;
}

void run_until_done(boost::asio::io_context& io, async::Task<void> client) {
  bool done = false;
  std::exception_ptr failed;
  asio::co_spawn(io, std::move(client), [&](std::exception_ptr e) {
    done = true;
    failed = e;
    io.stop();
  });
  io.run_for(std::chrono::minutes(1));
  if (failed) {
    std::rethrow_exception(failed);
  }
  if (!done) {
    throw std::runtime_error("the client did not end");
  }
}

}  // namespace admin::testing
