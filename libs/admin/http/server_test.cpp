/*
 * Checks the HTTP server at three levels: the pure decisions about bodies and about which
 * connection gives way, the connection count with its tickets moved between phases by hand, and
 * the whole server over loopback TCP and TLS. A server test starts the server on a fresh event
 * loop with a port the system picks, then runs a client coroutine on the same loop. Client steps
 * are put in order by awaiting bytes from the server, not by sleeping, so an awaited answer is
 * also the proof that the server has reached a given phase. A connection's read buffer has to be
 * passed from one read to the next, because pipelined answers can arrive together in it.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/format.h>

#include "admin/http/server.hpp"
#include "admin/testing/certs.hpp"
#include "admin/testing/clients.hpp"
#include "base/testing/log_capture.hpp"

namespace admin::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
// Yields the error code as part of the result instead of throwing, for reads and writes where a
// closed connection is an expected outcome. Calls with plain use_awaitable throw, which ends the
// client coroutine early.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Two limits meet here: 100,000 bytes for the route and 65,536 for a request without a session. So
// 65,537 bytes are refused without a session and read with one, while 100,001 are too_large with a
// session but still refuse without one: the missing session is decided before the route's limit. A
// chunked body declares no length, so it is planned as read either way and has to be bounded while
// it arrives.
TEST(PlanBody, ReadsLargeOrChunkedBodiesOnlyForASession) {
  struct Case {
    std::optional<std::uint64_t> length;
    bool chunked, signed_in;
    BodyPlan plan;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false, BodyPlan::none}, {0, false, false, BodyPlan::none},
      {65'536, false, false, BodyPlan::read},       {65'537, false, false, BodyPlan::refuse},
      {65'537, false, true, BodyPlan::read},        {std::nullopt, true, false, BodyPlan::read},
      {std::nullopt, true, true, BodyPlan::read},   {100'001, false, true, BodyPlan::too_large},
      {100'001, false, false, BodyPlan::refuse},
  };
  for (const auto& c : cases) {
    // A missing length shows as 0 in the trace, so the chunked mark is what tells those cases from
    // an empty body.
    SCOPED_TRACE(std::to_string(c.length.value_or(0)) + (c.chunked ? " chunked" : "") +
                 (c.signed_in ? " signed in" : ""));
    EXPECT_EQ(plan_body(c.length, c.chunked, 100'000, c.signed_in, 65'536), c.plan);
  }
  // The bound applied during reading, which is what stops a chunked body: the smaller limit
  // without a session, the route's own limit with one.
  EXPECT_EQ(read_limit(100'000, false, 65'536), 65'536u);
  EXPECT_EQ(read_limit(100'000, true, 65'536), 100'000u);
}

// Routes shared by the server tests. /echo answers with the size of the body it got, so a test can
// tell that a body arrived whole without comparing its bytes, and its limit of 100,000 is what the
// 100,001-byte test steps over by one.
std::shared_ptr<const Router> test_router() {
  auto r = std::make_shared<Router>();
  r->route("GET", "/", [](Request&) -> async::Task<Response> { co_return see_other("/admin/"); })
      .route("GET", "/admin/",
             [](Request&) -> async::Task<Response> { co_return html(200, "hello"); })
      .route("POST", "/echo",
             [](Request& req) -> async::Task<Response> {
               // An over-limit body reaches the handler unread, so the flag has to be looked at
               // before the body: its size would say nothing about what the client declared.
               if (req.body_too_large) {
                 co_return plain(413, "too large");
               }
               co_return plain(200, std::to_string(req.body.size()));
             })
      .route("GET", "/big",
             [](Request&) -> async::Task<Response> {
               // 1 MiB, large enough that several of these in a row can't fit in the socket
               // buffers of a client that doesn't read.
               co_return plain(200, std::string(std::size_t{1} << 20, 'x'));
             })
      .route("POST", "/boom",
             [](Request& req) -> async::Task<Response> {
               if (req.body.empty()) {
                 // Holds a quote, a line break and more text than the log keeps, so one fault
                 // exercises both the escaping and the cap: 12 characters before the run of x, 262
                 // in all.
                 throw std::runtime_error("bad \"input\"\n" + std::string(250, 'x'));
               }
               co_return empty(200);
             })
      .body_limit("/echo", 100'000);
  return r;
}

// Defaults, except that a request counts as signed in when its Cookie header is exactly "s=ok".
// Tests change single limits on top of this.
ServerOptions test_options() {
  ServerOptions o;
  o.signed_in = [](const Headers& h) { return find_header(h, "Cookie") == "s=ok"; };
  return o;
}

// Runs the server and one client coroutine on a fresh loop until both end.
template <class Client>
void run_plain(ServerOptions options, Client client) {
  // Declared inside the function while the client callable is its parameter, so the callable
  // outlives the loop. That matters because a coroutine lambda reads its captures from the lambda
  // object, not from its own frame.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 above lets the system choose a free port, so the number has to be read back here,
  // before the acceptor is moved into the server.
  auto port = acceptor.local_endpoint().port();
  // The acceptor's constructor has already bound and begun to listen, so a client can connect even
  // if its first step runs before the server's first accept.
  asio::co_spawn(io, serve_plain(std::move(acceptor), test_router(), std::move(options)),
                 asio::detached);
  testing::run_until_done(io, client(port));
}

template <class Stream>
async::Task<bhttp::response<bhttp::string_body>> read_response(Stream& s, beast::flat_buffer& b,
                                                               bool head = false) {
  // A new parser for each answer, but the caller's buffer: a read may take in bytes of the next
  // answer, and those stay in the buffer for the next call. A fresh buffer for the same connection
  // would lose them.
  bhttp::response_parser<bhttp::string_body> p;
  // An answer to HEAD carries the Content-Length of a body that isn't sent. Without skipping, the
  // parser would wait for that body or take it from the answer behind it.
  p.skip(head);
  co_await bhttp::async_read(s, b, p, asio::use_awaitable);
  co_return p.release();
}

async::Task<tcp::socket> connect(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return s;
}

// Tries to read one more answer and reports whether the connection ended instead. A complete
// answer gives false, so this also shows that nothing further was answered; so does an answer cut
// off midway, which is a different error. Needs the connection's own buffer, or an answer already
// read into it would go unnoticed.
async::Task<bool> closed_by_server(tcp::socket& s, beast::flat_buffer& b) {
  bhttp::response_parser<bhttp::string_body> p;
  auto [ec, n] = co_await bhttp::async_read(s, b, p, kTuple);
  // End of stream is what the parser reports when the peer closes between messages. A reset counts
  // as well, since closing a socket with unread input can send one in place of an orderly end.
  co_return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset;
}

// Labels a phase in failure traces. The switch has no default, so a compiler that warns about
// unhandled enumerators points here when a phase is added.
const char* name_of(Phase phase) {
  switch (phase) {
    case Phase::handshake:
      return "handshake";
    case Phase::head:
      return "head";
    case Phase::body:
      return "body";
    case Phase::signed_in_body:
      return "signed-in body";
    case Phase::answering:
      return "answering";
    case Phase::sending:
      return "sending";
    case Phase::closing:
      return "closing";
  }
  // Reached for a value outside the named phases, and needed so that every path returns.
  return "?";
}

// Each phase, as the oldest wait of the address holding the most places:
// closed for room when alone, and when another address has a connection
// waiting on its client.
TEST(PlaceToFree, ClosesOnlyConnectionsWaitingOnTheirClient) {
  struct Case {
    Phase phase;
    // Expected index into the places, or empty when none may be closed.
    std::optional<std::size_t> alone, beside_a_head;
  };
  // Two phases stand out. A signed-in body is given up when alone (0) but spared beside a waiting
  // head (2), and a connection being answered isn't given up even when it is the sole one.
  const std::vector<Case> cases = {
      {Phase::handshake, 0, 0},      {Phase::head, 0, 0},       {Phase::body, 0, 0},
      {Phase::signed_in_body, 0, 2}, {Phase::answering, {}, 2}, {Phase::sending, 0, 0},
      {Phase::closing, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.phase));
    const std::vector<Place> alone = {{"192.0.2.1", c.phase, 1}};
    EXPECT_EQ(place_to_free(alone), c.alone);
    // The second place is being answered, so it can't be freed itself; it is there to make the
    // first address hold two places against one. The expected index is then 0 when the tested
    // phase can be closed, and 2 when the choice has to move on to the other address.
    const std::vector<Place> beside = {{"192.0.2.1", c.phase, 1},
                                       {"192.0.2.1", Phase::answering, 2},
                                       {"192.0.2.2", Phase::head, 3}};
    EXPECT_EQ(place_to_free(beside), c.beside_a_head);
  }
}

// Each case names the index to be freed. With equal holdings the oldest wait decides: a waits
// since 5 and 2, b since 1 and 3, so index 2 goes. With unequal ones the number of places comes
// first: when a's three are all being answered, b with two places gives up its wait of 4 (index
// 4), although c has waited since 0 with one.
TEST(PlaceToFree, TakesFromTheAddressHoldingMost) {
  using enum Phase;
  struct Case {
    const char* name;
    std::vector<Place> places;
    std::optional<std::size_t> freed;
  };
  const std::vector<Case> cases = {
      {"the address holding most, though another waited longer",
       {{"a", head, 1}, {"b", head, 2}, {"b", head, 3}},
       1},
      {"its longest wait, whatever the phase",
       {{"b", head, 4}, {"b", sending, 2}, {"b", closing, 3}, {"a", head, 1}},
       1},
      {"as many places: the longest wait",
       {{"a", head, 5}, {"a", body, 2}, {"b", handshake, 1}, {"b", head, 3}},
       2},
      {"the next address when the one holding most is being answered",
       {{"a", answering, 1},
        {"a", answering, 2},
        {"a", answering, 3},
        {"b", head, 5},
        {"b", sending, 4},
        {"c", head, 0}},
       4},
      {"an answer being made is passed over for a later wait",
       {{"a", answering, 1}, {"a", head, 6}, {"b", head, 2}},
       1},
      {"a signed-in body only when nothing else waits",
       {{"a", signed_in_body, 1}, {"a", signed_in_body, 2}, {"b", answering, 3}},
       0},
      {"signed-in bodies: from the address holding most",
       {{"a", signed_in_body, 1}, {"b", signed_in_body, 2}, {"b", signed_in_body, 3}},
       1},
      {"a signed-in body keeps its place beside a lone newer wait",
       {{"a", signed_in_body, 1}, {"a", signed_in_body, 2}, {"b", closing, 9}},
       2},
      {"nothing to free", {{"a", answering, 1}, {"b", answering, 2}}, std::nullopt},
      {"no places", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_to_free(c.places), c.freed);
  }
}

// Three places in all, two per address. The address limit refuses outright, while the total limit
// first looks for a connection to close, so the test has to make every ticket unclosable to see a
// refusal there.
TEST(ConnectionCount, LimitsEachClientAndTheWhole) {
  auto count = std::make_shared<ConnectionCount>(3, 2);
  auto a1 = ConnectionCount::admit(count, "192.0.2.1", Phase::head);
  auto a2 = ConnectionCount::admit(count, "192.0.2.1", Phase::head);
  EXPECT_TRUE(a1 && a2);
  // Refused with a place still free in the whole (2 of 3): the address has reached its own limit.
  EXPECT_FALSE(ConnectionCount::admit(count, "192.0.2.1", Phase::head));
  auto b1 = ConnectionCount::admit(count, "192.0.2.2", Phase::head);
  EXPECT_TRUE(b1);
  // Goes by pointer because tickets can't be copied, and the originals are needed below.
  for (auto* t : {&a1, &a2, &b1}) {
    (*t)->phase(Phase::answering);  // each is being answered: none can be closed for room
  }
  EXPECT_FALSE(ConnectionCount::admit(count, "192.0.2.3", Phase::head));
  EXPECT_EQ(count->open(), 3u);
  // Destroying a ticket gives its place back, both in the whole and for its address.
  a1.reset();
  // The returned ticket is a temporary that dies at the end of this statement, so its place is
  // free again for the next line.
  EXPECT_TRUE(ConnectionCount::admit(count, "192.0.2.3", Phase::head));  // dropped at once again
  EXPECT_TRUE(ConnectionCount::admit(count, "192.0.2.1", Phase::head));
  // The tickets still held are a2 and b1.
  EXPECT_EQ(count->open(), 2u);
}

// A wait on the client starts at the accept and again when the server's turn
// ends; reading a body after its head goes on with the same wait.
TEST(ConnectionCount, AtTheCapClosesTheConnectionWaitingLongestOnItsClient) {
  // The limit per address (10) is out of reach and the connections share one address, so nothing
  // but the length of the wait, and whether a connection can be closed, decides who goes.
  auto count = std::make_shared<ConnectionCount>(3, 10);
  std::vector<std::string> closed;
  // Admits a connection and has it record its name when it is closed for room, so that the order
  // of the names is the order of eviction.
  auto admit = [&](const std::string& name) {
    auto t = ConnectionCount::admit(count, "192.0.2.1", Phase::handshake);
    if (t) {
      t->on_evict([&closed, name] { closed.push_back(name); });
    }
    return t;
  };
  auto a = admit("a");
  auto b = admit("b");
  auto c = admit("c");
  b->phase(Phase::head);
  b->phase(Phase::body);  // still the wait that began at b's accept
  a->phase(Phase::answering);
  a->phase(Phase::sending);  // a waits anew, after c
  // The waits now stand in the order b, c, a: b kept its start from the accept, while a got a new
  // one on leaving answering. So d takes b's place, and b's callback has run by the time admit
  // returns.
  auto d = admit("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, std::vector<std::string>{"b"});
  EXPECT_EQ(count->open(), 3u);
  // Takes c, now the oldest wait, out of the choice, so e pushes out a instead.
  c->phase(Phase::answering);
  auto e = admit("e");
  ASSERT_TRUE(e);
  EXPECT_EQ(closed, (std::vector<std::string>{"b", "a"}));
  // Both places were already taken away at eviction, so dropping these tickets must leave the
  // count at the three still open: c, d and e.
  b.reset();  // the closed connections end later without counting twice
  a.reset();
  EXPECT_EQ(count->open(), 3u);
  // Chosen before it could say how to close: it closes when it does.
  auto f = ConnectionCount::admit(count, "192.0.2.1", Phase::head);  // d goes
  ASSERT_TRUE(f);
  auto g = admit("g");  // e goes
  auto h = admit("h");  // f goes
  ASSERT_TRUE(g && h);
  // The name f is missing although its place is gone: it had registered no callback when h took
  // its place.
  EXPECT_EQ(closed, (std::vector<std::string>{"b", "a", "d", "e"}));
  bool f_closed = false;
  // Registering after the eviction has to run the callback immediately, or a connection chosen in
  // that gap would stay open without being counted.
  f->on_evict([&f_closed] { f_closed = true; });
  EXPECT_TRUE(f_closed);
}

// Slow clients past the cap are closed at once; the server keeps serving.
TEST(Server, ClosesConnectionsPastTheCapAndServesAfterOneEnds) {
  auto options = test_options();
  // The address limit, not the total one: it makes no room by closing others, so the third
  // connection is the one that ends.
  options.max_per_client = 2;
  run_plain(options, [](std::uint16_t port) -> async::Task<void> {
    auto idle1 = co_await connect(port);
    auto idle2 = co_await connect(port);
    auto over = co_await connect(port);
    beast::flat_buffer b;
    EXPECT_TRUE(co_await closed_by_server(over, b));
    idle1.close();
    // The server sees the close when it reads; until then a new one may be
    // refused, so retry until one is served.
    for (int i = 0; i < 1000; ++i) {
      auto s = co_await connect(port);
      std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      // The outcome of the write is ignored: a refused connection may already be closed here, and
      // the read below tells whether it was served.
      co_await asio::async_write(s, asio::buffer(req), kTuple);
      bhttp::response_parser<bhttp::string_body> p;
      beast::flat_buffer rb;
      auto [ec, n] = co_await bhttp::async_read(s, rb, p, kTuple);
      // An error means this attempt was refused, so the loop goes round with a new connection.
      if (!ec) {
        EXPECT_EQ(p.get().result_int(), 303u);
        co_return;
      }
    }
    ADD_FAILURE() << "never served after a connection ended";
  });
}

// The four requests go out in one write, so the server finds the later ones already waiting behind
// the first. The answers have to come in request order, and the 404 and 405 have to keep the
// connection open and carry the security headers as routed answers do.
TEST(Server, AnswersRoutesOnOneKeptAliveConnection) {
  run_plain(test_options(), [](std::uint16_t port) -> async::Task<void> {
    auto s = co_await connect(port);
    beast::flat_buffer b;
    std::string reqs =
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
        "HEAD /admin/ HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /admin/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(reqs), asio::use_awaitable);
    auto r1 = co_await read_response(s, b);
    EXPECT_EQ(r1.result_int(), 303u);
    EXPECT_EQ(r1[bhttp::field::location], "/admin/");
    EXPECT_EQ(r1[bhttp::field::cache_control], "no-store");
    EXPECT_EQ(r1["X-Content-Type-Options"], "nosniff");
    // The length 5 is that of "hello", announced but not sent. Reading this as an ordinary answer
    // would swallow the first five bytes of the 404 behind it.
    auto r2 = co_await read_response(s, b, true);
    EXPECT_EQ(r2.result_int(), 200u);
    EXPECT_EQ(r2[bhttp::field::content_length], "5");
    EXPECT_EQ(r2.body(), "");
    auto r3 = co_await read_response(s, b);
    EXPECT_EQ(r3.result_int(), 404u);
    EXPECT_EQ(r3["Referrer-Policy"], "no-referrer");
    auto r4 = co_await read_response(s, b);
    EXPECT_EQ(r4.result_int(), 405u);
    // HEAD is listed though the route was registered for GET alone, in line with the HEAD request
    // answered above.
    EXPECT_EQ(r4[bhttp::field::allow], "GET,HEAD");
    EXPECT_FALSE(r4["Content-Security-Policy"].empty());
  });
}

TEST(Server, AGateAnswersBeforeRoutingWithoutSecurityHeaders) {
  ServerOptions o = test_options();
  // Captured by reference in the gate; it outlives the server because run_plain returns before
  // this test does.
  int seen = 0;
  o.gate = [&seen](const Request& req) -> std::optional<Response> {
    EXPECT_EQ(req.peer, "127.0.0.1");
    // An empty result lets the request go on to its route; from the second request on, the gate's
    // own answer is sent.
    if (++seen < 2) {
      return std::nullopt;
    }
    auto r = plain(429, "Too many requests.");
    r.set("Retry-After", "60");
    return r;
  };
  run_plain(std::move(o), [](std::uint16_t port) -> async::Task<void> {
    auto s = co_await connect(port);
    beast::flat_buffer b;
    std::string reqs =
        "GET /admin/ HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /admin/ HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(reqs), asio::use_awaitable);
    auto passed = co_await read_response(s, b);
    EXPECT_EQ(passed.result_int(), 200u);
    EXPECT_EQ(passed[bhttp::field::cache_control], "no-store");
    for (int i = 0; i < 2; ++i) {  // an unknown path is refused by the gate too
      auto refused = co_await read_response(s, b);
      EXPECT_EQ(refused.result_int(), 429u);
      EXPECT_EQ(refused[bhttp::field::retry_after], "60");
      EXPECT_EQ(refused.body(), "Too many requests.");
      // The contrast with the first answer, which went through the router and did get the server's
      // headers. The connection also stays open after a gate's answer, as the second refusal is
      // read from it.
      EXPECT_TRUE(refused["Content-Security-Policy"].empty());
    }
  });
}

TEST(Server, RefusesALargeBodyWithoutASessionBeforeReadingIt) {
  run_plain(test_options(), [](std::uint16_t port) -> async::Task<void> {
    auto s = co_await connect(port);
    beast::flat_buffer b;
    // 70,000 lies between the two limits, so the missing session alone causes the refusal. Just
    // the head is sent: a server that waited for the body first would leave the read below without
    // its 403.
    std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    auto r = co_await read_response(s, b);  // answered without the body being sent
    EXPECT_EQ(r.result_int(), 403u);
    EXPECT_EQ(r.body(), "Forbidden. Reload the admin page and try again.");
    // The connection can't be kept after this: the announced bytes were not read, and whatever
    // came next would be taken for a new request.
    EXPECT_TRUE(co_await closed_by_server(s, b));
  });
}

// Builds the body as one chunk, its size in hex as chunked coding requires (65,536 becomes 10000,
// 70,000 becomes 11170), followed by the zero chunk that ends it.
std::string chunked_post(std::size_t size, bool signed_in) {
  return std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n") +
         (signed_in ? "Cookie: s=ok\r\n" : "") + "\r\n" + fmt::format("{:x}\r\n", size) +
         std::string(size, 'x') + "\r\n0\r\n\r\n";
}

TEST(Server, ReadsAChunkedBodyWithoutASessionUpToTheUnauthenticatedMaximum) {
  run_plain(test_options(), [](std::uint16_t port) -> async::Task<void> {
    auto s = co_await connect(port);
    beast::flat_buffer b;
    // Both go over one connection, the first without a cookie and the second with one, so the
    // session has to be judged for each request and not once per connection.
    for (auto [size, signed_in] : {std::pair{65'536u, false}, std::pair{70'000u, true}}) {
      // The string is a temporary, but it lives until the whole co_await expression is done, so
      // the buffer stays valid for the length of the write.
      co_await asio::async_write(s, asio::buffer(chunked_post(size, signed_in)),
                                 asio::use_awaitable);
      auto r = co_await read_response(s, b);
      EXPECT_EQ(r.result_int(), 200u);
      EXPECT_EQ(r.body(), std::to_string(size));
    }
    // One byte over the limit. With no length declared, this can't be refused from the head as a
    // Content-Length can; the reading has to stop at the limit and then give the same 403.
    co_await asio::async_write(s, asio::buffer(chunked_post(65'537, false)), asio::use_awaitable);
    auto r = co_await read_response(s, b);
    EXPECT_EQ(r.result_int(), 403u);
    EXPECT_EQ(r.body(), "Forbidden. Reload the admin page and try again.");
    EXPECT_TRUE(co_await closed_by_server(s, b));
  });
}

TEST(Server, ReadsALargeBodyForASessionAfterOneHundredContinue) {
  run_plain(test_options(), [](std::uint16_t port) -> async::Task<void> {
    auto s = co_await connect(port);
    beast::flat_buffer b;
    std::string head =
        "POST /echo HTTP/1.1\r\nHost: x\r\nCookie: s=ok\r\nExpect: 100-continue\r\n"
        "Content-Length: 70000\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    // A separate parser for the interim answer, which is a head without a body. The final answer
    // is a message of its own and needs a fresh parser.
    bhttp::response_parser<bhttp::empty_body> interim;
    co_await bhttp::async_read_header(s, b, interim, asio::use_awaitable);
    EXPECT_EQ(interim.get().result_int(), 100u);
    std::string body(70000, 'x');
    // Sent after the 100 has been read, so a server that withheld it while waiting for the body
    // would stall here.
    co_await asio::async_write(s, asio::buffer(body), asio::use_awaitable);
    auto r = co_await read_response(s, b);
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r.body(), "70000");
  });
}

// One byte over the route's limit, from a session: the handler runs and words its own 413. The
// same head without a session would get the server's 403 and not reach the handler.
TEST(Server, HandsAnOverLimitBodyToItsHandlerUnreadAndCloses) {
  run_plain(test_options(), [](std::uint16_t port) -> async::Task<void> {
    auto s = co_await connect(port);
    beast::flat_buffer b;
    std::string head =
        "POST /echo HTTP/1.1\r\nHost: x\r\nCookie: s=ok\r\nContent-Length: 100001\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    auto r = co_await read_response(s, b);
    EXPECT_EQ(r.result_int(), 413u);
    EXPECT_EQ(r.body(), "too large");
    // The 100,001 bytes were announced but not read, so the connection can't carry another
    // request.
    EXPECT_TRUE(co_await closed_by_server(s, b));
  });
}

TEST(Server, ClosesAConnectionThatSendsNoRequest) {
  auto options = test_options();
  options.first_head_timeout = std::chrono::milliseconds(20);  // the first head has less time
  run_plain(options, [](std::uint16_t port) -> async::Task<void> {
    auto s = co_await connect(port);
    beast::flat_buffer b;
    // Nothing was sent, so the end has to come from the time limit on the first head.
    EXPECT_TRUE(co_await closed_by_server(s, b));
  });
}

// The fault is logged with the route, its text quoted and capped as a
// peer's text is, and the client gets a plain 500.
TEST(Server, LogsAHandlersFaultAndAnswersFiveHundred) {
  // Set up before the server runs, so that the fault's line is caught.
  base::testing::LogCapture log;
  run_plain(test_options(), [](std::uint16_t port) -> async::Task<void> {
    auto s = co_await connect(port);
    // The empty body is what makes /boom throw.
    std::string req = "POST /boom HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    beast::flat_buffer b;
    auto r = co_await read_response(s, b);
    EXPECT_EQ(r.result_int(), 500u);
    EXPECT_EQ(r.body(), "Internal Server Error");
  });
  // The text is cut after 200 characters counted before escaping: 12 from the start of the message
  // (both quotes and the line break count as one each) plus 188 of the 250 x. The ellipsis after
  // the closing quote marks the cut.
  const std::string line =
      R"(admin: POST /boom failed: "bad \"input\"\n)" + std::string(188, 'x') + "\"…";
  // Compares the whole log, so a second line about the same fault would fail too.
  EXPECT_EQ(log.lines(), std::vector<std::string>{line});
}

// Without a session a body is due soon after its head; a signed-in upload
// keeps the longer limit.
TEST(Server, GivesABodyWithoutASessionLessTimeToCome) {
  auto options = test_options();
  // Far below the ten minutes of the general limit, so a close seen in this test can't come from
  // that one.
  options.unauthenticated_body_timeout = std::chrono::milliseconds(20);
  options.io_timeout = std::chrono::minutes(10);
  run_plain(options, [](std::uint16_t port) -> async::Task<void> {
    // Left without the blank line that ends a head, so that a cookie can be added for one client
    // and not for the other.
    const std::string head =
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n";
    auto signed_in = co_await testing::Connection::open(port, false);
    co_await signed_in.send(head + "Cookie: s=ok\r\n\r\n");
    // The 100 shows that the server has read the head and turned to the body, so the wait for this
    // body has begun before the second client connects.
    EXPECT_EQ((co_await signed_in.receive()).value().result_int(), 100u);
    auto anonymous = co_await testing::Connection::open(port, false);
    co_await anonymous.send(head + "\r\n");
    EXPECT_EQ((co_await anonymous.receive()).value().result_int(), 100u);
    // Closed when its body didn't come; the signed-in one, whose head came
    // first, still waits.
    EXPECT_FALSE(co_await anonymous.receive());
    co_await signed_in.send(std::string(100, 'x'));
    EXPECT_EQ((co_await signed_in.receive()).value().body(), "100");
  });
}

// Half heads from clients that never finish don't shut out the next client.
TEST(Server, ClosesTheConnectionWaitingLongestToMakeRoom) {
  auto options = test_options();
  // Every client here connects from the same address, so the choice at the cap falls to the
  // longest wait.
  options.max_connections = 2;
  run_plain(options, [](std::uint16_t port) -> async::Task<void> {
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    auto a = co_await connect(port);
    auto b = co_await connect(port);
    // Part of a head doesn't renew the wait: b still counts from its accept.
    co_await asio::async_write(b, asio::buffer(std::string("GET / HT")), asio::use_awaitable);
    beast::flat_buffer ab, bb, cb;
    co_await asio::async_write(a, asio::buffer(get), asio::use_awaitable);
    // Having the answer in hand before c connects settles that a has had its turn, which leaves b
    // with the older wait.
    EXPECT_EQ((co_await read_response(a, ab)).result_int(), 303u);  // a waits anew, after b
    auto c = co_await connect(port);
    co_await asio::async_write(c, asio::buffer(get), asio::use_awaitable);
    EXPECT_EQ((co_await read_response(c, cb)).result_int(), 303u);
    EXPECT_TRUE(co_await closed_by_server(b, bb));
    // Proves that a kept its place: the same connection answers a second request after c was let
    // in.
    co_await asio::async_write(a, asio::buffer(get), asio::use_awaitable);
    EXPECT_EQ((co_await read_response(a, ab)).result_int(), 303u);
  });
}

// Opens a connection from `from` whose receive buffer is small, so that
// answers it doesn't read soon fill what the server may send.
async::Task<tcp::socket> connect_not_reading(std::uint16_t port, const char* from) {
  tcp::socket s(co_await asio::this_coro::executor);
  s.open(tcp::v4());
  // Set before connecting, since the receive window offered to the server follows from the
  // buffer's size at that time.
  s.set_option(tcp::socket::receive_buffer_size(4096));
  // Picks the source address, so that one machine can appear as several clients; port 0 leaves the
  // port to the system.
  s.bind({asio::ip::make_address(from), 0});
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return s;
}

// Reads until the first bytes of an answer have come: the server is writing.
async::Task<void> until_answer_starts(tcp::socket& s) {
  std::array<char, 64> start{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the 12 characters of
  // "HTTP/1.1 200" are there. The 64-byte array keeps it from draining much more, which would let
  // the server's write move on.
  while (got < 12) {
    got += co_await s.async_read_some(asio::buffer(start.data() + got, start.size() - got),
                                      asio::use_awaitable);
  }
  EXPECT_EQ(std::string_view(start.data(), 12), "HTTP/1.1 200");
}

// Reads what comes until the server has closed (or reset) the connection.
async::Task<bool> until_closed(tcp::socket& s) {
  // Throws away what it reads; the large buffer just shortens the way through answers already on
  // their way. An error other than an end or a reset gives false.
  std::vector<char> sink(1 << 20);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
    if (ec) {
      co_return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }
}

// Clients that pipeline requests and never read the answers hold every place
// with writes that can't finish: those writes wait on their clients, so a
// new client is served, and the flood that has waited longest is closed.
TEST(Server, AClientThatNeverReadsItsAnswersCannotKeepItsPlace) {
  auto options = test_options();
  options.max_connections = 2;
  run_plain(options, [](std::uint16_t port) -> async::Task<void> {
    std::string flood;
    for (int i = 0; i < 8; ++i) {
      // Eight answers of 1 MiB each against a 4096-byte receive buffer, so the server is left with
      // a write that can't finish.
      flood += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    auto first = co_await connect_not_reading(port, "127.0.0.2");
    co_await asio::async_write(first, asio::buffer(flood), asio::use_awaitable);
    // Awaited before the second client connects, so that the first flood is surely the one that
    // has waited longer.
    co_await until_answer_starts(first);
    auto second = co_await connect_not_reading(port, "127.0.0.2");
    co_await asio::async_write(second, asio::buffer(flood), asio::use_awaitable);
    co_await until_answer_starts(second);
    // The new client's address holds nothing while the flooding one holds both places, so the
    // flooding address has to give one up.
    auto fresh = co_await testing::Connection::open(port, false, "127.0.0.3");
    co_await fresh.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = co_await fresh.receive();
    EXPECT_TRUE(answer && answer->result_int() == 303);
    // Reads through what the server had already sent before the end can be seen.
    EXPECT_TRUE(co_await until_closed(first));
  });
}

// A signed-in upload on its way keeps its place while any other connection
// can make room, even one that has waited less.
TEST(Server, KeepsASignedInUploadAtTheCapWhileAnotherCanMakeRoom) {
  auto options = test_options();
  options.max_connections = 2;
  run_plain(options, [](std::uint16_t port) -> async::Task<void> {
    // The three clients use three addresses with one connection each, so no address holds more
    // than another. By the length of the wait alone the upload would go, as it came first.
    auto upload = co_await testing::Connection::open(port, false, "127.0.0.2");
    co_await upload.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nCookie: s=ok\r\nContent-Length: 100\r\n"
        "Expect: 100-continue\r\n\r\n");
    // The 100 shows that the server is reading the signed-in body, the phase that is closed last.
    EXPECT_EQ((co_await upload.receive()).value().result_int(), 100u);
    auto idle = co_await testing::Connection::open(port, false, "127.0.0.3");
    auto fresh = co_await testing::Connection::open(port, false, "127.0.0.4");
    co_await fresh.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = co_await fresh.receive();
    EXPECT_TRUE(answer && answer->result_int() == 303);
    // The idle connection was closed for the new one, though it came after the upload.
    EXPECT_FALSE(co_await idle.receive());
    // The upload then finishes on its connection, which shows it was spared.
    co_await upload.send(std::string(100, 'x'));
    auto echoed = co_await upload.receive();
    EXPECT_TRUE(echoed && echoed->body() == "100");
  });
}

// Each request is sent on a fresh connection; what follows a refused head
// (a GET hidden in the body) must never be answered.
TEST(Server, AnswersUnsoundFramingWithAnErrorAndCloses) {
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  // Starts with the chunk that ends a chunked body. A server that took the body as chunked in
  // spite of its bad head would stop there and find a complete GET behind it.
  const std::string hidden = "0\r\n\r\nGET /admin/ HTTP/1.1\r\nHost: x\r\n\r\n";
  // Where chunked isn't the last coding, or stands beside a length, or isn't named exactly, the
  // end of the body is in doubt and the answer is 400. With "gzip, chunked" the end is clear but
  // the coding isn't supported, hence 501. The oversized head carries a 17,000-byte field and gets
  // 431.
  const std::vector<Case> cases = {
      {"chunked, gzip",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + hidden, 400},
      {"xchunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + hidden,
       400},
      {"gzip, chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + hidden, 501},
      {"identity with a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: " +
           std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
       400},
      {"no Host", "GET /admin/ HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /admin/ HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"two Hosts merged", "GET /admin/ HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
      {"empty Host", "GET /admin/ HTTP/1.1\r\nHost:\r\n\r\n", 400},
      {"blank Host", "GET /admin/ HTTP/1.1\r\nHost:  \r\n\r\n", 400},
      {"malformed header line", "GET /admin/ HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bad version", "GET /admin/ HTTP/7.1\r\nHost: x\r\n\r\n", 400},
      {"head over the limit",
       "GET /admin/ HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17'000, 'a') + "\r\n\r\n", 431},
  };
  // The cases are captured by reference and stay alive in the test's frame until run_plain has
  // returned.
  run_plain(test_options(), [&cases](std::uint16_t port) -> async::Task<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto s = co_await connect(port);
      co_await asio::async_write(s, asio::buffer(c.request), asio::use_awaitable);
      beast::flat_buffer b;
      auto r = co_await read_response(s, b);
      EXPECT_EQ(r.result_int(), c.status);
      EXPECT_EQ(r[bhttp::field::connection], "close");
      // The head was refused before any route could be chosen, yet the answer still has to carry
      // the security headers.
      EXPECT_EQ(r[bhttp::field::cache_control], "no-store");
      // Fails if a second answer arrives, which is how a hidden GET that got served would show.
      EXPECT_TRUE(co_await closed_by_server(s, b));
    }
    // A sound request on one connection is still served.
    auto s = co_await connect(port);
    std::string ok = "GET /admin/ HTTP/1.1\r\nHost: x\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(ok), asio::use_awaitable);
    beast::flat_buffer b;
    EXPECT_EQ((co_await read_response(s, b)).result_int(), 200u);
  });
}

// Makes a context with a new key and a certificate whose common name is `cn`; that name is how a
// client later tells which context served it.
std::shared_ptr<asio::ssl::context> server_context(const char* cn) {
  const admin::testing::Key key = admin::testing::ec_key();
  const std::string cert = admin::testing::certificate(key, {}, nullptr, cn);
  const std::string pem_key = admin::testing::pkcs8(key);
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // Certificate and key are parsed from memory into the context, so the strings may go when the
  // function returns.
  ctx->use_certificate_chain(asio::buffer(cert));
  ctx->use_private_key(asio::buffer(pem_key), asio::ssl::context::pem);
  // The limits belong to the context, so a replacement for the holder needs them set as well;
  // building both contexts here sees to that.
  restrict_to_tls13_http11(*ctx);
  return ctx;
}

// What one TLS attempt came to. After a failed handshake the other fields keep their defaults, so
// a status of 0 means that no answer was read.
struct TlsResult {
  bool handshake = false;
  std::string alpn;
  std::string subject_cn;
  unsigned status = 0;
};

// Makes one TLS connection and, if the handshake succeeds, one request. `max_version` caps what
// the client offers, and `alpn_wire` is the protocol list in wire form, each name behind its
// length byte; an empty string sends no ALPN at all.
async::Task<TlsResult> tls_get(std::uint16_t port, int max_version, std::string alpn_wire) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  if (!alpn_wire.empty()) {
    SSL_CTX_set_alpn_protos(ctx.native_handle(),
                            reinterpret_cast<const unsigned char*>(alpn_wire.data()),
                            static_cast<unsigned>(alpn_wire.size()));
  }
  // Created after the settings above, because a TLS stream takes them over from its context when
  // it is made; later changes to the context wouldn't reach it.
  beast::ssl_stream<beast::tcp_stream> s(co_await asio::this_coro::executor, ctx);
  co_await beast::get_lowest_layer(s).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  TlsResult out;
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, kTuple);
  // A refused handshake is a result the test asks about, so it is returned rather than thrown.
  if (ec) {
    co_return out;
  }
  out.handshake = true;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  // Gives a pointer into the connection's own memory, without a terminating null, so the length is
  // needed to copy it; the length is 0 when no protocol was agreed.
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  out.alpn.assign(reinterpret_cast<const char*>(proto), len);
  // This call hands over a reference that has to be released. The subject name points into the
  // certificate, so the text is copied out before the release.
  X509* peer = SSL_get1_peer_certificate(s.native_handle());
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
  X509_free(peer);
  out.subject_cn = cn;
  std::string req = "GET /admin/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
  beast::flat_buffer b;
  auto r = co_await read_response(s, b);
  out.status = r.result_int();
  co_return out;
}

TEST(Server, ServesTls13WithHttp11AndSwapsTheCertificateForNewConnections) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acceptor.local_endpoint().port();
  // Kept by the test as well as by the server, so that the certificate can be swapped while the
  // server runs.
  auto holder = std::make_shared<TlsHolder>(server_context("first"));
  asio::co_spawn(io, serve_tls(std::move(acceptor), test_router(), holder, test_options()),
                 asio::detached);
  // One length byte and eight characters make 9. The length is passed explicitly, and the escape
  // ends at the "h" because that is no hex digit.
  const std::string h11("\x08http/1.1", 9);
  const std::string h2("\x02h2", 3);
  std::vector<TlsResult> got;
  bool done = false;
  // Kept in a variable rather than called in place: the coroutine reads its captures through this
  // object, which has to live until the loop has finished.
  auto client = [&]() -> async::Task<void> {
    got.push_back(co_await tls_get(port, TLS1_3_VERSION, h11));
    got.push_back(co_await tls_get(port, TLS1_3_VERSION, ""));
    got.push_back(co_await tls_get(port, TLS1_2_VERSION, h11));
    got.push_back(co_await tls_get(port, TLS1_3_VERSION, h2));
    // Swapped between two connections, with the server still running on the same acceptor; the
    // next handshake has to present the new certificate.
    holder->replace(server_context("second"));
    got.push_back(co_await tls_get(port, TLS1_3_VERSION, h11));
    done = true;
  };
  testing::run_until_done(io, client());
  // Guards the indexing below: if the client ended early by an exception, fewer than five results
  // are there, so the test has to stop here.
  ASSERT_TRUE(done);
  EXPECT_TRUE(got[0].handshake);
  EXPECT_EQ(got[0].alpn, "http/1.1");
  EXPECT_EQ(got[0].subject_cn, "first");
  EXPECT_EQ(got[0].status, 200u);
  EXPECT_TRUE(got[1].handshake);  // no ALPN offered is served
  EXPECT_EQ(got[1].status, 200u);
  EXPECT_FALSE(got[2].handshake);  // TLS 1.2 refused
  EXPECT_FALSE(got[3].handshake);  // h2 alone refused
  EXPECT_EQ(got[4].subject_cn, "second");
}

}  // namespace
}  // namespace admin::http
