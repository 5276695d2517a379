#pragma once
// Starting the console: the listeners bound on the caller's thread, the
// served certificate chosen, then the thread "admin" serving the console, the
// download page and the relay.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "admin/error.hpp"
#include "admin/state.hpp"
#include "async/runtime.hpp"
#include "audit/audit.hpp"

namespace admin {

// The display's handle on the running console.
class Admin {
 public:
  std::shared_ptr<AppState> state;
  std::optional<std::uint16_t> configured_port;  // set when the admin port moved
  std::optional<std::uint16_t> http_port;        // the plain download listener's port
  std::uint16_t port = 0;                        // the admin port listened on

  void set_video(VideoStatus status) const { state->set_video(std::move(status)); }
  // False only when the relay offers no browser sharing at all.
  bool browser_share_offered() const;
  // Chooses the served certificate again on the console's thread, for
  // settings whose effective server address changed outside the console.
  void reload_certificate(config::Config settings) const;

  // The thread "admin"; dropping the last handle stops it.
  std::shared_ptr<async::Runtime> runtime;
};

struct StartOptions {
  Services services;
  std::optional<relay::Relay> relay;  // made over the data directory when none
};

std::expected<Admin, Error> start(Path data_dir, std::shared_ptr<audit::AuditLog> audit);
std::expected<Admin, Error> start(Path data_dir, std::shared_ptr<audit::AuditLog> audit,
                                  StartOptions options);

}  // namespace admin
