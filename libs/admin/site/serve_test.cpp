// The download page served over loopback: security headers on answers,
// none on the rate limit's refusal.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "admin/site/serve.hpp"
#include "admin/testing/clients.hpp"
#include "admin/testing/console_fixture.hpp"

namespace admin::site {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The download page served plainly on a loopback port of its own.
struct Site {
  // The fixture and the rate table are declared before io, so they are destroyed after it. The
  // serving task, which io may still hold at the end, refers to both.
  admin::testing::ConsoleFixture f;
  RateLimit rate;
  asio::io_context io;
  std::uint16_t port = 0;

  Site() {
    // Port 0 lets the system choose a free port. It has to be read before the listener is moved
    // into serve.
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = listener.local_endpoint().port();
    // The null TLS holder selects plain HTTP, and the empty Logo leaves out the "/logo.png" route.
    // Nothing is served until io runs.
    asio::co_spawn(io, serve(std::move(listener), nullptr, f.ctx, rate, {}), asio::detached);
  }
};

TEST(SiteServe, TheHundredAndTwentyFirstRequestIsRefusedBare) {
  Site site;
  std::vector<bhttp::response<bhttp::string_body>> answers;
  // The coroutine reaches its captures through this lambda object, so the lambda stays a named
  // variable until the run is over.
  auto client = [&]() -> async::Task<void> {
    tcp::socket s(site.io);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), site.port}, asio::use_awaitable);
    // One buffer serves all reads on the connection, as a read may take in bytes that belong to
    // the next answer.
    boost::beast::flat_buffer b;
    for (int i = 0; i < 121; ++i) {
      // Even indexes ask for the stylesheet and odd ones for the page, so answers[0] is the
      // stylesheet and answers[1] the page.
      bhttp::request<bhttp::empty_body> req{bhttp::verb::get, i % 2 ? "/" : "/style.css", 11};
      req.set(bhttp::field::host, "127.0.0.1");
      co_await bhttp::async_write(s, req, asio::use_awaitable);
      bhttp::response<bhttp::string_body> res;
      co_await bhttp::async_read(s, b, res, asio::use_awaitable);
      answers.push_back(std::move(res));
    }
  };
  admin::testing::run_until_done(site.io, client());
  ASSERT_EQ(answers.size(), 121u);
  EXPECT_EQ(answers[1].result_int(), 200u);
  EXPECT_NE(answers[1].body().find("<h1>lab-pc</h1>"), std::string::npos);
  EXPECT_EQ(answers[0]["X-Content-Type-Options"], "nosniff");
  // Index 119 is the 120th request, the last one within the limit; index 120 is the first one over
  // it.
  EXPECT_EQ(answers[119].result_int(), 200u);
  const auto& refused = answers[120];
  EXPECT_EQ(refused.result_int(), 429u);
  EXPECT_EQ(refused[bhttp::field::retry_after], "60");
  EXPECT_EQ(refused.body(), "Too many requests.");
  // Beast gives an empty value for a field that is not there, so this checks that the header is
  // absent.
  EXPECT_TRUE(refused["Content-Security-Policy"].empty());
  EXPECT_TRUE(refused["X-Content-Type-Options"].empty());
}

// Heads whose bodies never come hold every place: the one that has waited
// longest makes room, so a new client is served at once.
TEST(SiteServe, ServesANewClientWhileEveryPlaceHoldsAHeadWithoutItsBody) {
  Site site;
  auto client = [&]() -> async::Task<void> {
    auto stalled = co_await admin::testing::unanswered_bodies(
        site.port, false,
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n"
        "Expect: 100-continue\r\n\r\n",
        256);
    auto fresh = co_await admin::testing::Connection::open(site.port, false, "127.0.0.10");
    co_await fresh.send("GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto answer = co_await fresh.receive();
    EXPECT_TRUE(answer && answer->result_int() == 200);
    // The first of the stalled clients has waited longest, so its connection ends without an
    // answer.
    EXPECT_FALSE(co_await stalled.front().receive());
    auto& later = stalled.back();  // still waiting for its body
    // These 100 bytes are the whole body that Content-Length announced, so the request is complete
    // and gets its page.
    co_await later.send(std::string(100, 'x'));
    auto page = co_await later.receive();
    EXPECT_TRUE(page && page->result_int() == 200);
  };
  admin::testing::run_until_done(site.io, client());
}

}  // namespace
}  // namespace admin::site
