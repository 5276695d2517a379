/*
 * Tests the framed link over a connected pair of local sockets, and the fields an attempt gives
 * for its record. The link tests write raw bytes or encoded frames at one end and receive at the
 * other, with both ends on one io_context. They check which messages come out, in what order and
 * with which end, also when receives are given up in between. Results are gathered inside the
 * coroutine and compared once run has returned.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <cstddef>
#include <thread>

#include "async/testing/run.hpp"
#include "control/server.hpp"
#include "control/stream_link.hpp"
#include "protocol/wire.hpp"

namespace asio = boost::asio;
namespace cs = control::server;
using session::End;
using namespace std::chrono_literals;

namespace {

using async::testing::run;

// --- the link over a byte stream ------------------------------------------------

using Socket = asio::local::stream_protocol::socket;
using SocketLink = cs::BasicLink<Socket>;

// A string, so that the cases can join frames, cut them short and mix them with hand-written
// bytes.
std::string frame_of(const protocol::Message& m) {
  auto f = protocol::encode(m);
  return std::string(f.begin(), f.end());
}

struct LinkCase {
  const char* name;
  std::string bytes;               // what the peer writes, then it closes
  std::vector<std::string> types;  // messages recv returns first
  End end;                         // then this end
};

class LinkEnds : public ::testing::TestWithParam<LinkCase> {};

// Everything is written and the peer closed before the first receive, so the messages must outlast
// the close. The loop goes on past the first end until it has three, and a message delivered after
// an end would show up in got.
TEST_P(LinkEnds, MessagesFirstThenTheEndForEver) {
  const auto& c = GetParam();
  asio::io_context io;
  auto mine = std::make_shared<Socket>(io);
  Socket peer(io);
  asio::local::connect_pair(*mine, peer);
  std::vector<std::string> got;
  std::vector<End> ends;
  run(io, [&]() -> async::Task<void> {
    auto link = SocketLink::start(mine, co_await asio::this_coro::executor);
    co_await asio::async_write(peer, asio::buffer(c.bytes), asio::use_awaitable);
    peer.close();
    for (;;) {
      auto r = co_await link->recv();
      if (!r) {
        ends.push_back(r.error());
        if (ends.size() == 3) {
          break;
        }
        continue;
      }
      got.emplace_back(protocol::type_name(*r));
    }
  });
  EXPECT_EQ(got, c.types);
  // The reader has stopped: every receive after its end is Disconnected.
  EXPECT_EQ(ends, (std::vector<End>{c.end, End::Disconnected, End::Disconnected}));
}

// Whole frames to build the cases from. A kView placed after a bad frame shows whether the reader
// went on.
const std::string kHeartbeat = frame_of(protocol::Heartbeat{});
const std::string kView = frame_of(protocol::View{1, 2});

// Hand-written frames start with a four-byte big-endian length: 00 01 00 00 is 65536, the largest
// accepted, and 00 01 00 01 is 65537. That one is refused by its length alone, since waiting for
// the body would end in Disconnected. The 0f is 15, the size of the JSON after it, hence 4 + 15 =
// 19. The sizes are given because a plain literal would end at its first zero byte. The cut at 6
// leaves the length and two bytes of body.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkEnds,
    ::testing::Values(LinkCase{"close_between_frames",
                               kHeartbeat + kView,
                               {"heartbeat", "view"},
                               End::Disconnected},
                      LinkCase{"close_inside_a_frame",
                               kHeartbeat + kView.substr(0, 6),
                               {"heartbeat"},
                               End::Disconnected},
                      LinkCase{"oversized",
                               kHeartbeat + std::string("\x00\x01\x00\x01", 4) + kView,
                               {"heartbeat"},
                               End::ProtocolError},
                      LinkCase{"largest_is_read",
                               std::string("\x00\x01\x00\x00", 4) + std::string(65536, ' '),
                               {},
                               End::ProtocolError},  // read whole, then not JSON
                      LinkCase{"malformed_stops_reading",
                               kHeartbeat + std::string("\x00\x00\x00\x01{", 5) + kView,
                               {"heartbeat"},
                               End::ProtocolError},
                      LinkCase{"unknown_type_goes_on",
                               frame_of(protocol::Unknown{}) +
                                   std::string("\x00\x00\x00\x0f{\"type\":\"what\"}", 19) + kView,
                               {"unknown", "unknown", "view"},
                               End::Disconnected}),
    [](const auto& p) { return std::string(p.param.name); });

// Receives abandoned at a deadline before anything arrived, and others
// between receives that wait: ten messages arrive whole and in order.
TEST(Link, AbandonedReceivesLoseNothing) {
  asio::io_context io;
  auto mine = std::make_shared<Socket>(io);
  Socket peer(io);
  asio::local::connect_pair(*mine, peer);
  std::vector<std::uint32_t> widths;
  int abandoned = 0;
  run(io, [&]() -> async::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto link = SocketLink::start(mine, ex);
    // These run before the peer writes, so each must end in PairingTimeout; the count is checked
    // after the run.
    for (int i = 0; i < 3; ++i) {
      // Nothing has arrived: the wait is given up at its deadline.
      auto r = co_await cs::recv_until(base::Instant{}, *link);
      abandoned += !r && r.error() == End::PairingTimeout ? 1 : 0;
    }
    // Written in one go, so that several frames can be waiting at once. Each width is its
    // message's index, which makes a lost or swapped message visible.
    std::string all;
    for (std::uint32_t i = 0; i < 10; ++i) {
      all += frame_of(protocol::View{i, i});
    }
    co_await asio::async_write(peer, asio::buffer(all), asio::use_awaitable);
    // Even rounds wait for a message and odd ones take only what is there. Each even round adds
    // one, so round 18 brings the tenth at the latest, and 100 is only a backstop. The size is
    // checked first because the peer stays open: an eleventh recv would wait for good.
    for (int round = 0; widths.size() < 10 && round < 100; ++round) {
      if (round % 2 == 1) {
        // Abandoned unless a message is there already.
        auto r = co_await cs::recv_until(base::Instant{}, *link);
        if (r) {
          widths.push_back(std::get<protocol::View>(*r).width);
        } else {
          EXPECT_EQ(r.error(), End::PairingTimeout);
        }
        continue;
      }
      auto r = co_await link->recv();
      widths.push_back(std::get<protocol::View>(*r).width);
    }
  });
  EXPECT_EQ(abandoned, 3);
  // Stops the test here if messages are missing, as the loop below would index past the end.
  ASSERT_EQ(widths.size(), 10u);
  for (std::uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(widths[i], i);
  }
}

std::string compact(const json::Value& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}

// The expected text fixes the order of the fields too: conn, ip, then the extra ones. An extra
// field with a name already there replaces the value in its old place, so ip stays second. The
// IPv6 address is written in its short form.
TEST(Attempt, FieldsCarryConnIpAndClientFields) {
  cs::Attempt a;
  const auto v6 = boost::asio::ip::make_address("2001:db8:0:0:0:0:0:1");
  EXPECT_EQ(compact(a.fields(3, v6)), R"({"conn":3,"ip":"2001:db8::1"})");
  const auto mapped = boost::asio::ip::make_address("::ffff:10.0.0.7");
  json::Value extra = json::Value::object();
  extra.add("client_name", json::Value::string("x"));
  extra.add("ip", json::Value::string("replaced"));
  a.extra = extra;
  EXPECT_EQ(compact(a.fields(4, mapped)), R"({"conn":4,"ip":"replaced","client_name":"x"})");
  cs::Attempt b;
  EXPECT_EQ(compact(b.fields(5, mapped)), R"({"conn":5,"ip":"10.0.0.7"})");
}

}  // namespace
