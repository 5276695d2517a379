// The presenter link over a real TLS 1.3 connection on loopback: how the
// peer's ways of leaving end the session, a peer that never reads, and the
// close of a connection whose peer is already gone.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "control/testing/test_cert.hpp"

#include "async/testing/run.hpp"
#include "control/server.hpp"
#include "control/stream_link.hpp"
#include "protocol/wire.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace cs = control::server;
using tcp = asio::ip::tcp;
using session::End;
using namespace std::chrono_literals;

namespace {

using TlsStream = ssl::stream<tcp::socket>;
using TlsLink = cs::BasicLink<TlsStream>;
using Clock = std::chrono::steady_clock;

using async::testing::run;

cs::TlsConfig server_config() {
  const auto [cert, pkey] = control::testing::self_signed();
  auto config = cs::tls_config(cert, pkey);
  EXPECT_TRUE(config.has_value());
  return *config;
}

// Both ends of one TLS connection after the handshake: the room's stream and
// the presenter's. Small socket buffers make a peer that never reads felt soon.
struct TlsPair {
  std::shared_ptr<TlsStream> room;
  std::shared_ptr<TlsStream> presenter;
};

async::Task<TlsPair> tls_pair(ssl::context& client_ctx) {
  static const cs::TlsConfig config = server_config();
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  TlsPair pair{std::make_shared<TlsStream>(tcp::socket(ex), *config),
               std::make_shared<TlsStream>(tcp::socket(ex), client_ctx)};
  pair.presenter->next_layer().open(tcp::v4());
  pair.presenter->next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  pair.presenter->next_layer().set_option(tcp::no_delay(true));
  co_await pair.presenter->next_layer().async_connect(acceptor.local_endpoint(),
                                                      asio::use_awaitable);
  pair.room->next_layer() = co_await acceptor.async_accept(asio::use_awaitable);
  pair.room->next_layer().set_option(asio::socket_base::send_buffer_size(4096));
  pair.room->next_layer().set_option(tcp::no_delay(true));
  auto [client_done, client_finished] = async::oneshot<bool>();
  asio::co_spawn(
      ex,
      [p = pair.presenter, done = std::move(client_done)]() mutable -> async::Task<void> {
        co_await p->async_handshake(ssl::stream_base::client, asio::use_awaitable);
        done.send(true);
      },
      asio::detached);
  co_await pair.room->async_handshake(ssl::stream_base::server, asio::use_awaitable);
  // A client handshake that failed drops the sender, and the next step fails.
  (void)co_await client_finished.receive();
  co_return pair;
}

std::unique_ptr<ssl::context> client_context() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_none);
  return ctx;
}

std::vector<std::uint8_t> frame_of(const protocol::Message& m) { return protocol::encode(m); }

// How the presenter leaves after one whole frame and part of the next: every
// way counts as disconnected once the frame that arrived has been returned.
enum class Leave { CloseNotifyThenFin, FinWithoutCloseNotify, Reset };

class TlsLinkEnds : public ::testing::TestWithParam<Leave> {};

TEST_P(TlsLinkEnds, AFrameThenDisconnectedForEver) {
  const Leave leave = GetParam();
  asio::io_context io;
  auto client_ctx = client_context();
  std::vector<std::string> got;
  std::vector<End> ends;
  run(io, [&]() -> async::Task<void> {
    auto pair = co_await tls_pair(*client_ctx);
    auto link = TlsLink::start(pair.room, co_await asio::this_coro::executor);
    auto bytes = frame_of(protocol::Heartbeat{});
    const auto view = frame_of(protocol::View{3, 4});
    bytes.insert(bytes.end(), view.begin(), view.begin() + 6);
    co_await asio::async_write(*pair.presenter, asio::buffer(bytes), asio::use_awaitable);
    auto& tcp_socket = pair.presenter->next_layer();
    switch (leave) {
      case Leave::CloseNotifyThenFin:
        // Our close_notify only; the room's is not waited for.
        SSL_set_shutdown(pair.presenter->native_handle(), SSL_RECEIVED_SHUTDOWN);
        (void)co_await pair.presenter->async_shutdown(asio::as_tuple(asio::use_awaitable));
        tcp_socket.shutdown(tcp::socket::shutdown_send);
        break;
      case Leave::FinWithoutCloseNotify:
        tcp_socket.shutdown(tcp::socket::shutdown_send);
        break;
      case Leave::Reset: {
        // The whole frame has arrived before the reset.
        auto first = co_await link->recv();
        got.emplace_back(protocol::type_name(*first));
        tcp_socket.set_option(asio::socket_base::linger(true, 0));
        tcp_socket.close();
        break;
      }
    }
    for (int i = 0; i < 10 && ends.size() < 3; ++i) {
      auto r = co_await cs::recv_until(Clock::now() + 2s, *link);
      if (r) {
        got.emplace_back(protocol::type_name(*r));
      } else {
        ends.push_back(r.error());
      }
    }
  });
  EXPECT_EQ(got, std::vector<std::string>{"heartbeat"});
  EXPECT_EQ(ends, (std::vector<End>{End::Disconnected, End::Disconnected, End::Disconnected}));
}

INSTANTIATE_TEST_SUITE_P(Ways, TlsLinkEnds,
                         ::testing::Values(Leave::CloseNotifyThenFin, Leave::FinWithoutCloseNotify,
                                           Leave::Reset),
                         [](const auto& p) {
                           switch (p.param) {
                             case Leave::CloseNotifyThenFin:
                               return "close_notify";
                             case Leave::FinWithoutCloseNotify:
                               return "fin_without_close_notify";
                             case Leave::Reset:
                               return "reset";
                           }
                           return "";
                         });

// A presenter that stops reading: once its buffers are full, the blocked send
// gives up after the write limit with disconnected, and the control thread
// serves others all the while: a request handed to another task just before
// each send is answered before a send that waits returns.
TEST(TlsLink, APeerThatNeverReadsEndsTheSendAfterTheWriteLimit) {
  asio::io_context io;
  auto client_ctx = client_context();
  constexpr auto kLimit = 300ms;
  std::optional<End> end;
  Clock::duration blocked{};
  bool served_while_blocked = false;
  int sends = 0;
  run(io, [&]() -> async::Task<void> {
    auto pair = co_await tls_pair(*client_ctx);
    auto ex = co_await asio::this_coro::executor;
    auto link = TlsLink::start(pair.room, ex, {.write = kLimit, .close = 1s});
    auto [requests_tx, requests_rx] = async::channel<async::OneShotSender<bool>>();
    asio::co_spawn(
        ex,
        [requests = std::move(requests_rx)]() mutable -> async::Task<void> {
          while (auto request = co_await requests.receive()) {
            request->send(true);
          }
        },
        asio::detached);
    const protocol::Message big = protocol::Offer{std::string(30000, 'a'), std::nullopt};
    while (!end && sends < 2000) {
      auto [reply_tx, reply_rx] = async::oneshot<bool>();
      (void)requests_tx.try_send(std::move(reply_tx));
      const auto t0 = Clock::now();
      end = co_await link->send(big);
      ++sends;
      blocked = Clock::now() - t0;
      std::optional<bool> served;
      served_while_blocked = reply_rx.poll(served) == async::OneShotStatus::Ready;
    }
    requests_tx.reset();
    const auto c0 = Clock::now();
    co_await link->close();
    EXPECT_LT(Clock::now() - c0, 1500ms);
  });
  ASSERT_EQ(end, End::Disconnected) << sends << " sends";
  EXPECT_GE(blocked, kLimit);
  EXPECT_LT(blocked, kLimit + 2s);
  EXPECT_TRUE(served_while_blocked);
}

// The presenter has gone (closed or reset) before the room says goodbye: the
// farewell fails as disconnected and the close returns, all well within the
// close limit, without an exception. A write that failed once is not tried
// again: on a dead socket a second one would wait for the write limit.
TEST(TlsLink, AGoodbyeToAPeerAlreadyGoneReturnsAtOnce) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    asio::io_context io;
    auto client_ctx = client_context();
    std::vector<std::optional<End>> sent;
    Clock::duration goodbye{};
    run(io, [&]() -> async::Task<void> {
      auto pair = co_await tls_pair(*client_ctx);
      auto link = TlsLink::start(pair.room, co_await asio::this_coro::executor);
      auto& tcp_socket = pair.presenter->next_layer();
      if (reset) {
        tcp_socket.set_option(asio::socket_base::linger(true, 0));
      }
      tcp_socket.close();
      const auto r = co_await cs::recv_until(Clock::now() + 2s, *link);
      EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), End::Disconnected);
      const auto t0 = Clock::now();
      // A first write after a plain close may still be taken by the kernel;
      // the peer's reset answers it.
      for (int i = 0; i < 4; ++i) {
        sent.push_back(co_await link->send(protocol::Bye{}));
        if (!sent.back()) {
          co_await async::sleep_for(20ms);
        }
      }
      co_await link->close();
      goodbye = Clock::now() - t0;
    });
    EXPECT_EQ(sent.back(), End::Disconnected);
    EXPECT_EQ(sent[sent.size() - 2], End::Disconnected);
    if (reset) {
      EXPECT_EQ(sent.front(), End::Disconnected);
    }
    EXPECT_LT(goodbye, cs::kCloseLimit);
  }
}

}  // namespace
