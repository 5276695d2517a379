// The session forwarder: what a session emits reaches the gateway queue in
// order, and its end follows exactly once, after everything else.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "relay/forward.hpp"

namespace relay {
namespace {

namespace gw = protocol::gateway;
namespace asio = boost::asio;

// Emits `texts` (and "paired" as the news), keeps a copy of its sender in
// `stray` when given one, and ends with `end` or throws.
async::Task<SessionEnd> session(async::Sender<gw::SessionOut> out, std::vector<std::string> texts,
                                SessionEnd end, async::Sender<gw::SessionOut>* stray, bool fail) {
  if (stray) {
    *stray = out;
  }
  for (auto& t : texts) {
    if (t == "paired") {
      out.try_send(gw::SessionOut(gw::session_out::Paired{}));
    } else {
      out.try_send(gw::SessionOut(gw::session_out::Signal{t}));
    }
    // Let the forwarder run between items: a post, not a timer.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  if (fail) {
    throw std::runtime_error("session failed");
  }
  co_return end;
}

struct Forwarded {
  std::vector<std::string> queued;  // encoded messages in the gateway queue
  bool finished = false;
};

Forwarded forwarded(std::vector<std::string> texts, SessionEnd end, bool keep_stray = false,
                    bool fail = false, bool queue_closed = false) {
  asio::io_context io;
  auto [out_tx, out_rx] = async::channel<gw::SessionOut>();
  auto [q_tx, q_rx] = async::channel<gw::ToGateway>();
  if (queue_closed) {
    q_rx.close();
  }
  async::Sender<gw::SessionOut> stray;
  Forwarded run;
  asio::co_spawn(io,
                 forward("s1", std::move(out_rx), std::move(q_tx),
                         session(std::move(out_tx), std::move(texts), std::move(end),
                                 keep_stray ? &stray : nullptr, fail)),
                 [&](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   run.finished = true;
                 });
  io.run();
  if (keep_stray) {
    // Too late: the output was closed when the session ended.
    EXPECT_EQ(stray.try_send(gw::SessionOut(gw::session_out::Paired{})), async::SendResult::Closed);
  }
  if (!queue_closed) {
    while (auto m = q_rx.try_receive()) {
      run.queued.push_back(gw::encode(*m));
    }
    EXPECT_TRUE(q_rx.closed());  // the forwarder let its sender go
  }
  return run;
}

TEST(Forward, PassesTheSessionsOutputOnInOrderAndEndsOnce) {
  const Forwarded r = forwarded({"a", "b", "paired", "c"}, {"client_left", true});
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(
      r.queued,
      (std::vector<std::string>{
          R"({"v":1,"type":"signal","session_id":"s1","payload":"a"})",
          R"({"v":1,"type":"signal","session_id":"s1","payload":"b"})",
          R"({"v":1,"type":"session_paired","session_id":"s1"})",
          R"({"v":1,"type":"signal","session_id":"s1","payload":"c"})",
          R"({"v":1,"type":"session_end","session_id":"s1","reason":"client_left","relayed":true})"}));
}

TEST(Forward, EndsEvenWhenTheSessionEmitsNothingKeepsItsSenderOrFails) {
  struct Case {
    const char* name;
    bool stray;
    bool fail;
    const char* end;
  };
  for (
      const Case& c :
      {Case{"nothing", false, false,
            R"({"v":1,"type":"session_end","session_id":"s1","reason":"busy","relayed":false})"},
       Case{"a stray sender", true, false,
            R"({"v":1,"type":"session_end","session_id":"s1","reason":"busy","relayed":false})"},
       Case{
           "a failure", false, true,
           R"({"v":1,"type":"session_end","session_id":"s1","reason":"protocol_error","relayed":false})"}}) {
    SCOPED_TRACE(c.name);
    const Forwarded r = forwarded({}, {"busy", false}, c.stray, c.fail);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.queued, std::vector<std::string>{c.end});
  }
}

TEST(Forward, AClosedGatewayQueueIsNoFailure) {
  const Forwarded r = forwarded({"a", "paired"}, {"client_left", false}, false, false, true);
  EXPECT_TRUE(r.finished);
}

}  // namespace
}  // namespace relay
