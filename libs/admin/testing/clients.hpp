#pragma once
// Clients for tests of the console's and the download page's servers on
// loopback: plain or TLS (any certificate), from a chosen loopback address.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "async/wake.hpp"

namespace admin::testing {

using Answer = boost::beast::http::response<boost::beast::http::string_body>;

class Connection {
 public:
  // Connects from `from` to 127.0.0.1:`port`, with a TLS handshake when `tls`.
  static async::Task<Connection> open(std::uint16_t port, bool tls, std::string from = "127.0.0.1");
  async::Task<void> send(std::string bytes);
  // The next answer ("100 Continue" included); none once the server has
  // closed the connection.
  async::Task<std::optional<Answer>> receive();

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
  std::unique_ptr<boost::beast::tcp_stream> plain_;
  std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
  std::unique_ptr<boost::beast::flat_buffer> buffer_;
};

// `count` connections, 32 from each of 127.0.0.2, 127.0.0.3 and so on (the
// most one address may hold), each having sent `head`, which asks for
// 100-continue, and read the "100 Continue": so the server has read every
// head and waits for a body that doesn't come.
async::Task<std::vector<Connection>> unanswered_bodies(std::uint16_t port, bool tls,
                                                       std::string head, std::size_t count);

// Runs `client` on `io` until it ends, then stops the loop (and any server on
// it) and rethrows what the client threw; throws too when the client still
// runs after a minute (it hangs).
void run_until_done(boost::asio::io_context& io, async::Task<void> client);

}  // namespace admin::testing
