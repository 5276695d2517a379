#pragma once
// The task of one accepted connection of the control port (connection.cpp),
// started by the accept loop (start.cpp).
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "control/server.hpp"

namespace control::server {

// From the pairing permit and the TLS handshake to the presenter's end and
// the close; a hold the presenter leaves starts through `spawn`.
async::Task<void> connection(std::shared_ptr<Server> server, boost::asio::ip::tcp::socket socket,
                             Spawn spawn);

}  // namespace control::server
