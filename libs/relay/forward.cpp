#include "relay/forward.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/oneshot.hpp"

namespace relay {

namespace gw = protocol::gateway;

namespace {

async::Task<void> pump(std::string id, async::Receiver<gw::SessionOut> out,
                       async::Sender<gw::ToGateway> gateway, async::OneShotSender<bool> done) {
  while (auto item = co_await out.receive()) {
    if (const auto* s = std::get_if<gw::session_out::Signal>(&*item)) {
      gateway.try_send(gw::ToGateway(gw::to_gateway::Signal{id, s->text}));
    } else {
      gateway.try_send(gw::ToGateway(gw::to_gateway::SessionPaired{id}));
    }
  }
  done.send(true);
}

}  // namespace

async::Task<void> forward(std::string session_id, async::Receiver<gw::SessionOut> out,
                          async::Sender<gw::ToGateway> gateway, async::Task<SessionEnd> session) {
  auto [done_tx, done_rx] = async::oneshot<bool>();
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, pump(session_id, std::move(out), gateway, std::move(done_tx)),
                        boost::asio::detached);
  SessionEnd end{"protocol_error", false};
  try {
    end = co_await std::move(session);
  } catch (const std::exception&) {
    // A session that fails still reports its end.
  }
  (void)co_await done_rx.receive();
  gateway.try_send(gw::ToGateway(gw::to_gateway::SessionEnd{session_id, end.reason, end.relayed}));
}

}  // namespace relay
