#pragma once
// The seam between the connected loop and a browser session: the forwarder
// carries what the session emits to the gateway queue and reports its end.
#include <string>

#include "async/channel.hpp"
#include "protocol/gateway.hpp"
#include "relay/relay.hpp"

namespace relay {

// Runs the session beside a pump of its output. Once the session has ended
// and what it emitted has been queued, the output is closed (a stray copy of
// its sender can't hold the end back) and exactly one "session_end" follows.
// A session that throws ends as "protocol_error"; a closed queue discards
// silently.
async::Task<void> forward(std::string session_id,
                          async::Receiver<protocol::gateway::SessionOut> out,
                          async::Sender<protocol::gateway::ToGateway> gateway,
                          async::Task<SessionEnd> session);

}  // namespace relay
