#pragma once
// The console's shared state, one record per run that every handler receives,
// and the video status the display reports into it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/auth/check.hpp"
#include "admin/auth/password.hpp"
#include "admin/auth/sessions.hpp"
#include "admin/auth/throttle.hpp"
#include "admin/config_lock.hpp"
#include "admin/console/context.hpp"
#include "admin/error.hpp"
#include "admin/http/server.hpp"
#include "admin/site/rate.hpp"
#include "admin/tls/tls.hpp"
#include "async/blocking.hpp"
#include "audit/audit.hpp"
#include "base/clock.hpp"
#include "base/system.hpp"
#include "config/config.hpp"
#include "media_types/codec.hpp"
#include "relay/relay.hpp"

namespace admin {

using media_types::codec::VideoCodec;

struct VideoStatus {
  std::vector<VideoCodec> codecs;
  std::vector<std::pair<VideoCodec, std::string>> unavailable;
  std::optional<std::string> presenter;
  std::optional<VideoCodec> presenter_codec;  // present exactly when presenter is
  friend bool operator==(const VideoStatus&, const VideoStatus&) = default;
};

// What tests replace; the program uses the defaults.
struct Services {
  const base::Clock* clock = &base::SystemClock::instance();
  keystore::SecretStore* store = nullptr;  // the program's when null
  base::RandomFill random = base::os_random;
};

class AppState {
 public:
  AppState(Path data_dir, std::shared_ptr<http::TlsHolder> tls, bool custom_cert,
           std::shared_ptr<audit::AuditLog> audit, relay::Relay relay, std::uint16_t port,
           async::BlockingPool& pool, Services services);

  const Path data_dir;
  // New connections take the configuration it holds when they are accepted.
  const std::shared_ptr<http::TlsHolder> tls;
  auth::Sessions sessions;
  auth::Throttle throttle;
  audit::PeerGate peer_gate;  // records caused before sign-in
  ConfigLock config_lock;
  const std::shared_ptr<audit::AuditLog> audit;
  const relay::Relay relay;
  site::RateLimit download_hits;
  const std::uint16_t port;  // the admin port listened on

  VideoStatus video() const;
  void set_video(VideoStatus status);

  // Chooses the served certificate again (forced preferences applied to
  // `settings`) and swaps it in; on error nothing changes.
  std::expected<void, Error> reload_tls(const config::Config& settings);
  // The same under the configuration lock, for a change made outside the
  // console (a hand-edited server address); a failure is said in a line.
  async::Task<void> reload_tls_locked(config::Config settings);

  base::Instant now() const { return services_.clock->now(); }
  tls::Options tls_options() const { return {services_.store}; }
  // What the signed-in pages and the download page read and change here.
  const console::Context& console() const { return console_; }

 private:
  console::Context console_context();
  async::Task<console::ConfigGuard> hold_config_lock();

  mutable std::mutex video_mutex_;
  VideoStatus video_;
  std::atomic<bool> custom_cert_;
  async::BlockingPool& pool_;
  Services services_;
  console::RelayHandle relay_ops_;
  console::Context console_;
};

// The uploaded certificate as the dashboard shows it: absent, unusable (with
// why), or usable but not naming the configured address.
console::CertState certificate_state(const Path& dir, const config::Config& settings,
                                     keystore::SecretStore* store);

// True while first-time setup is pending (no stored password hash).
bool needs_setup(const Path& data_dir);

// Stores a fallback admin port in "config.json" (the stored settings alone);
// a file that doesn't parse is left untouched and its warning returned.
std::expected<void, Error> save_admin_port(const Path& data_dir, std::uint16_t port);

}  // namespace admin
