// Arbitrary bytes from a presenter after the TLS handshake: the first byte
// picks the pairing handshake or the session loop of a paired presenter, the
// rest is what the presenter sends before it goes away. The link runs over a
// local socket pair instead of TLS.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>

#include "control/doubles.hpp"
#include "control/server.hpp"
#include "control/stream_link.hpp"

namespace asio = boost::asio;
namespace cs = control::server;
using Socket = asio::local::stream_protocol::socket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool loop = data[0] & 1;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto t = session::Timeouts::from_secs(1, 1, 1);
  auto shared = std::make_shared<cs::Shared>(
      pairing::code::CodeRotator({6, 180, 30}, std::chrono::steady_clock::now()), t,
      std::vector<media_types::codec::VideoCodec>{media_types::codec::VideoCodec::Vp8});
  auto media = std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Answer);
  auto server = cs::Server::create(nullptr, shared, nullptr, media, cs::Limits{}, nullptr);
  server->set_diagnostic([](std::string_view) {});
  const auto ip = asio::ip::make_address("192.0.2.1");

  asio::io_context io;
  auto mine = std::make_shared<Socket>(io);
  Socket peer(io);
  asio::local::connect_pair(*mine, peer);
  asio::co_spawn(
      io,
      [&]() -> async::Task<void> {
        auto link = cs::BasicLink<Socket>::start(mine, co_await asio::this_coro::executor);
        co_await asio::async_write(peer, asio::buffer(bytes), asio::use_awaitable);
        peer.close();
        session::Session s(t, std::chrono::steady_clock::now());
        if (loop) {
          (void)s.paired(std::chrono::steady_clock::now());
          (void)co_await server->run(*link, s, 1, ip, ip, std::nullopt);
        } else {
          auto permit = server->permits->try_acquire();
          (void)co_await server->presenter(*link, std::vector<std::uint8_t>(32, 1),
                                           std::move(permit), s, ip, ip, std::nullopt);
        }
        co_await link->close();
      },
      asio::detached);
  io.run();
  return 0;
}
