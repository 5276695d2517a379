#pragma once
// What the display tells and asks the admin console and, through it, the
// relay; the program's is over the running console, tests use a double.
#include <cstdint>
#include <memory>
#include <optional>

#include "admin/start.hpp"
#include "admin/state.hpp"
#include "protocol/gateway.hpp"

namespace server::app {

class Console {
 public:
  virtual ~Console() = default;
  // The admin port listened on.
  virtual std::uint16_t port() const = 0;
  // Set when the console had to move off this configured port.
  virtual std::optional<std::uint16_t> configured_port() const = 0;
  // The plain download page's port, when it is served.
  virtual std::optional<std::uint16_t> http_port() const = 0;
  virtual void set_video(admin::VideoStatus status) = 0;
  // False only when the relay offers no browser sharing at all.
  virtual bool browser_share_offered() const = 0;
  // True while no admin password is stored.
  virtual bool password_unset() const = 0;
  virtual void set_presence(protocol::gateway::Presence presence,
                            std::optional<protocol::gateway::View> view) = 0;
  virtual void set_health(protocol::gateway::Health health) = 0;
  // Makes the relay read its settings again now.
  virtual void wake_relay() = 0;
  // Chooses the console's certificate again for these effective settings.
  virtual void reload_certificate(const config::Config& settings) = 0;
};

std::unique_ptr<Console> admin_console(admin::Admin admin);

}  // namespace server::app
