#pragma once
// The one WebSocket connection to the gateway: address checks, opening it
// (TCP, TLS 1.3, upgrade on "/ws/room"), writing text frames and closing.
// A reader task per connection feeds every received text into a channel, so
// waits elsewhere never race a read against anything.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/channel.hpp"
#include "base/clock.hpp"
#include "relay/error.hpp"

namespace relay {

// The example shown in the address messages; it names no real server.
inline constexpr std::string_view kExampleServer = "https://gateway.example.org";

// None when the address is acceptable, else why not (AddressScheme or
// AddressForm).
std::optional<Error> check_server(std::string_view server, bool allow_http);

struct ConnectLimits {
  base::Duration connect = std::chrono::seconds(15);
  base::Duration tls = std::chrono::seconds(15);
  base::Duration websocket = std::chrono::seconds(15);
  base::Duration send = std::chrono::seconds(10);
  base::Duration close = std::chrono::seconds(10);
};

struct ConnectOptions {
  ConnectLimits limits;
  // Largest message the reader takes whole; a 6 MiB background is about 12.6
  // MB of hex text.
  std::size_t max_message = 16u << 20;
  // Tests only: a PEM bundle trusted instead of the system's store, and plain
  // ws:// allowed. The program never sets either.
  std::optional<std::string> trusted_pem_for_testing;
  bool allow_plain_for_testing = false;
};

class Connection {
 public:
  // How the connection ended when no read failed: by the gateway's close
  // frame, with its status code (0 when it gave none) and reason, or without one.
  struct Ended {
    bool close_frame = false;
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const Ended&, const Ended&) = default;
  };
  // One reader result: a text, the end of the connection, or the WebSocket
  // client's error. The end and errors come last.
  using Item = std::expected<std::variant<std::string, Ended>, Error>;

  virtual ~Connection() = default;
  virtual async::Receiver<Item>& incoming() = 0;
  // One text frame within the send limit; the error is Stalled, Closed or the
  // WebSocket client's (Connection).
  virtual async::Task<std::optional<Error>> send_text(std::string text) = 0;
  // A close frame without code or reason within the close limit; errors ignored.
  virtual async::Task<void> close() = 0;
  // The room's address on the route to the gateway (IPv4-mapped shown as IPv4).
  virtual const boost::asio::ip::address& local_ip() const = 0;
  // The IPv4 address a browser's media reaches the room on; none when the
  // interface that reaches the gateway has none.
  virtual const std::optional<boost::asio::ip::address>& media_ip() const = 0;
};

using Opened = std::expected<std::unique_ptr<Connection>, Error>;

// Opens the connection to "https://authority"; the error names the step that
// failed.
async::Task<Opened> open(std::string server, ConnectOptions options);

// Host and port of an authority: split at the last ':' when a valid port
// follows, brackets stripped; else the whole authority and `default_port`.
std::pair<std::string, std::uint16_t> split_authority(std::string_view authority,
                                                      std::uint16_t default_port);

// A host name that can be a TLS server name (letters, digits, '-', '_' in
// dot-separated labels).
bool valid_dns_name(std::string_view host);

}  // namespace relay
