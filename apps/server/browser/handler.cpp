/*
 * Adapts the control server's browser visit to the relay's handler interface. Starting a session
 * only builds a lazy task; once awaited, it hands the session's channels to the visit, waits for
 * its end and turns that into the relay's own type.
 */
#include "server/browser/handler.hpp"

namespace server::browser {

namespace cs = control::server;

namespace {

// Takes its arguments by value so that the coroutine's frame owns them: the task runs after
// `start` has returned, when references to its parameters would dangle.
async::Task<relay::SessionEnd> visit(std::shared_ptr<cs::Server> server, std::string session_id,
                                     boost::asio::ip::address client_ip,
                                     boost::asio::ip::address local_ip,
                                     async::Receiver<std::string> signals,
                                     async::Sender<protocol::gateway::SessionOut> out) {
  cs::BrowserEnd end =
      co_await cs::Server::browser(std::move(server), std::move(session_id), client_ip, local_ip,
                                   std::move(signals), std::move(out));
  co_return relay::SessionEnd{std::move(end.reason), end.relayed};
}

}  // namespace

Handler::Handler(std::shared_ptr<cs::Server> server) : server_(std::move(server)) {}

async::Task<relay::SessionEnd> Handler::start(std::string session_id,
                                              boost::asio::ip::address client_ip,
                                              boost::asio::ip::address local_ip,
                                              async::Receiver<std::string> signals,
                                              async::Sender<protocol::gateway::SessionOut> out) {
  // The copied pointer keeps the server alive for the task, even if the handler goes first.
  return visit(server_, std::move(session_id), client_ip, local_ip, std::move(signals),
               std::move(out));
}

}  // namespace server::browser
