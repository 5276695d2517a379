#pragma once
// The display's side of the relay's browser sessions: each session start runs
// the control server's browser visit.
#include <memory>

#include "control/server.hpp"
#include "relay/relay.hpp"

namespace server::browser {

class Handler final : public relay::BrowserHandler {
 public:
  explicit Handler(std::shared_ptr<control::server::Server> server);

  // The returned task has not started; it holds the only sender of `out`,
  // which the visit closes when it ends.
  async::Task<relay::SessionEnd> start(std::string session_id, boost::asio::ip::address client_ip,
                                       boost::asio::ip::address local_ip,
                                       async::Receiver<std::string> signals,
                                       async::Sender<protocol::gateway::SessionOut> out) override;

 private:
  std::shared_ptr<control::server::Server> server_;
};

}  // namespace server::browser
