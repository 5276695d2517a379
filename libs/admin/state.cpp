/*
 * Holds the state that the console's handlers share and hands it to the pages as a
 * console::Context of pointers and callbacks. Certificate changes go through reload_tls(), which
 * picks a certificate for the effective server address and swaps it into the holder used by new
 * connections. The free functions work on the data directory alone, so they need no running
 * console.
 */
#include "admin/state.hpp"

#include <fmt/format.h>

#include "admin/tls/served.hpp"
#include "base/log.hpp"
#include "config/policy.hpp"

namespace admin {

// console_ must be initialised last: console_context() reads the other members and stores their
// addresses, and its callbacks capture `this`.
AppState::AppState(Path dir, std::shared_ptr<http::TlsHolder> holder, bool custom,
                   std::shared_ptr<audit::AuditLog> log, relay::Relay handle, std::uint16_t p,
                   async::BlockingPool& pool, Services services)
    : data_dir(std::move(dir)),
      tls(std::move(holder)),
      audit(std::move(log)),
      relay(std::move(handle)),
      port(p),
      custom_cert_(custom),
      pool_(pool),
      services_(std::move(services)),
      relay_ops_(relay),
      console_(console_context()) {}

// The guard moves into shared ownership, so the lock stays held until the last copy is dropped.
async::Task<console::ConfigGuard> AppState::hold_config_lock() {
  auto guard = co_await config_lock.lock();
  co_return std::make_shared<ConfigLock::Guard>(std::move(guard));
}

console::Context AppState::console_context() {
  console::Context c;
  c.data_dir = data_dir;
  c.sessions = &sessions;
  c.throttle = &throttle;
  c.peer_gate = &peer_gate;
  c.audit = audit.get();
  c.clock = services_.clock;
  c.pool = &pool_;
  c.relay = &relay_ops_;
  c.store = services_.store;
  c.random = services_.random;
  c.port = port;
  c.lock_config = [this] { return hold_config_lock(); };
  c.reload_tls = [this](const config::Config& settings) { return reload_tls(settings); };
  c.certificate = [this](const config::Config& settings) {
    return certificate_state(data_dir, settings, services_.store);
  };
  c.video = [this] {
    const VideoStatus v = video();
    return console::VideoView{v.codecs, v.unavailable, v.presenter, v.presenter_codec};
  };
  return c;
}

// Returns a copy made under the mutex, so a reader never sees a status half replaced by
// set_video().
VideoStatus AppState::video() const {
  std::lock_guard lock(video_mutex_);
  return video_;
}

void AppState::set_video(VideoStatus status) {
  std::lock_guard lock(video_mutex_);
  video_ = std::move(status);
}

std::expected<void, Error> AppState::reload_tls(const config::Config& settings) {
  // Forced preferences may change the server address, so they are applied before the address is
  // worked out.
  const config::Config forced = config::policy::read().applied(settings);
  const auto address = console::server_address(forced);
  auto chosen = tls::active(data_dir, address, tls_options());
  if (!chosen) {
    return std::unexpected(chosen.error());
  }
  tls->replace(std::move(chosen->config));
  // Logs only when the kind changes: replacing one uploaded certificate with another swaps it
  // silently.
  if (custom_cert_.exchange(chosen->custom) != chosen->custom) {
    base::log("admin", fmt::format("now serving the {} certificate",
                                   chosen->custom ? "uploaded" : "self-signed"));
  }
  return {};
}

// `settings` is taken by value because the coroutine can be suspended on the lock after the
// caller's object is gone.
async::Task<void> AppState::reload_tls_locked(config::Config settings) {
  auto guard = co_await config_lock.lock();
  if (auto reloaded = reload_tls(settings); !reloaded) {
    base::log("admin",
              fmt::format("certificate not updated for the server address: {}", reloaded.error()));
  }
}

console::CertState certificate_state(const Path& dir, const config::Config& settings,
                                     keystore::SecretStore* store) {
  console::CertState state;
  auto pair = tls::load_custom(dir, store);
  if (!pair) {
    state.present = true;
    state.error = pair.error().text();
    return state;
  }
  if (!*pair) {
    return state;
  }
  state.present = true;
  // Builds a server configuration only to learn whether the pair works; the result is thrown away.
  if (auto served = tls::server_config(**pair); !served) {
    state.error = served.error().text();
    return state;
  }
  const auto address = console::server_address(settings);
  // Without a configured address there is no name to miss, so this is false.
  state.missing_name = address && !tls::names((*pair)->cert, *address);
  return state;
}

bool needs_setup(const Path& data_dir) { return !auth::stored_hash(data_dir).has_value(); }

std::expected<void, Error> save_admin_port(const Path& data_dir, std::uint16_t port) {
  // Held across load, change and save, so a change made under the same lock in between can't be
  // overwritten.
  auto changing = config::lock_changes();
  auto loaded = config::Config::load(data_dir);
  if (!loaded) {
    return std::unexpected(io_error(loaded.error().message()));
  }
  // A warning means that defaults stand in for what the file says, and saving would write them
  // over it.
  if (loaded->warning) {
    return std::unexpected(io_error(*loaded->warning));
  }
  loaded->config.ports.admin = port;
  if (auto saved = loaded->config.save(data_dir); !saved) {
    return std::unexpected(io_error(saved.error().message()));
  }
  return {};
}

}  // namespace admin
