/*
 * Runs a browser session as a coroutine of its own while a loop moves its output to the gateway
 * queue. The two meet in a shared `Finish`: the session's completion stores the end there and
 * wakes the loop, which empties the channel before it looks at the end.
 */
#include "relay/forward.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

namespace relay {

namespace gw = protocol::gateway;

namespace {

// Where the session's end waits for the pump.
struct Finish {
  // Empty until the session completes; the loop takes a value here as its signal to stop.
  std::optional<SessionEnd> end;
  std::shared_ptr<async::WakeSignal> wake;
};

// Whatever isn't a Signal goes out as SessionPaired, so another kind of output would need its own
// branch.
void pass_on(const std::string& id, gw::SessionOut item, async::Sender<gw::ToGateway>& gateway) {
  if (auto* s = std::get_if<gw::session_out::Signal>(&item)) {
    (void)gateway.try_send(gw::ToGateway(gw::to_gateway::Signal{id, std::move(s->text)}));
  } else {
    (void)gateway.try_send(gw::ToGateway(gw::to_gateway::SessionPaired{id}));
  }
}

}  // namespace

async::Task<void> forward(std::string session_id, async::Receiver<gw::SessionOut> out,
                          async::Sender<gw::ToGateway> gateway, async::Task<SessionEnd> session) {
  auto finish = std::make_shared<Finish>();
  finish->wake = async::WakeSignal::create();
  out.listen(finish->wake);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, std::move(session), [finish](std::exception_ptr e, SessionEnd end) {
    // A session that fails still reports an end.
    finish->end = e ? SessionEnd{"protocol_error", false} : std::move(end);
    finish->wake->notify();
  });
  for (;;) {
    while (auto item = out.try_receive()) {
      pass_on(session_id, std::move(*item), gateway);
    }
    // Everything the session emitted before it ended has been passed on.
    if (finish->end) {
      break;
    }
    co_await finish->wake->wait();
  }
  out.close();
  (void)gateway.try_send(gw::ToGateway(
      gw::to_gateway::SessionEnd{session_id, finish->end->reason, finish->end->relayed}));
  // The parameter would otherwise hold the queue open until the coroutine's frame is destroyed.
  gateway.reset();
}

}  // namespace relay
