#pragma once
// The relay client's handle: what the console and the program call to start
// it, steer it and publish the room's presence and health to the gateway.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/channel.hpp"
#include "async/runtime.hpp"
#include "config/policy.hpp"
#include "keystore/key_store.hpp"
#include "protocol/gateway.hpp"
#include "relay/phase.hpp"
#include "relay/settings.hpp"

namespace relay {

// What a browser session ends with: the end reason's name and whether its
// media went through a relay candidate.
struct SessionEnd {
  std::string reason;
  bool relayed = false;
};

// Starts browser presenter sessions that arrive through the gateway.
class BrowserHandler {
 public:
  virtual ~BrowserHandler() = default;
  // Returns at once a task that has not started; it runs the session to its end.
  virtual async::Task<SessionEnd> start(std::string session_id, boost::asio::ip::address client_ip,
                                        boost::asio::ip::address local_ip,
                                        async::Receiver<std::string> signals,
                                        async::Sender<protocol::gateway::SessionOut> out) = 0;
};

// Unavailable, Busy, or the share link.
namespace share {
struct Unavailable {};
struct Busy {};
struct Link {
  std::string url;
};
}  // namespace share
using BrowserShare = std::variant<share::Unavailable, share::Busy, share::Link>;

struct Status {
  std::string server;
  config::policy::Policy policy;  // which relay fields an administrator forced
  std::optional<std::string> fingerprint;
  Phase phase;
  bool enrolled = false;
  std::optional<keystore::Protection> protection;
};

struct Inner;

class Relay {
 public:
  // A handle over the data directory; an existing "relay" key is loaded now
  // when it can be. `allow_http` lets plain http:// addresses pass the
  // address check (the console passes false).
  static Relay with_options(config::Path data_dir, bool allow_http);
  // A handle over a record of its own making (tests inject its parts).
  explicit Relay(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  // Starts the run loop on the runtime; returns at once.
  void spawn(async::Runtime& runtime) const;

  Status status() const;
  // Deletes relay.json and the key, wakes the run loop; the key store's error.
  std::expected<void, keystore::Error> forget() const;
  // `connect`: try again even when the settings did not change.
  void wake(bool connect) const;
  BrowserShare browser_share() const;
  std::optional<std::string> download_base() const;
  void set_browser_handler(std::shared_ptr<BrowserHandler> handler) const;
  void set_health(protocol::gateway::Health health) const;
  void set_presence(protocol::gateway::Presence presence,
                    std::optional<protocol::gateway::View> view) const;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace relay
