#include "admin/state.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "admin/tls_served.hpp"
#include "base/text.hpp"
#include "config/policy.hpp"

namespace admin {

namespace {
constexpr auto kHitWindow = std::chrono::seconds(60);
constexpr std::size_t kMaxHitEntries = 10'000;
}  // namespace

std::uint32_t DownloadHits::count(const std::string& ip, base::Instant now) {
  std::lock_guard lock(mutex_);
  if (table_.size() > kMaxHitEntries) {
    std::erase_if(table_, [&](const auto& e) { return now - e.second.start >= kHitWindow; });
  }
  auto& w = table_[ip];
  if (w.count == 0 || now - w.start >= kHitWindow) {
    w = Window{0, now};
  }
  if (w.count < UINT32_MAX) {
    ++w.count;
  }
  return w.count;
}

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
      services_(std::move(services)) {}

VideoStatus AppState::video() const {
  std::lock_guard lock(video_mutex_);
  return video_;
}

void AppState::set_video(VideoStatus status) {
  std::lock_guard lock(video_mutex_);
  video_ = std::move(status);
}

void AppState::say(const std::string& line) const {
  if (services_.diagnostic) {
    services_.diagnostic(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

auth::PasswordCheck AppState::password_check() {
  return {data_dir, &throttle, audit.get(), services_.clock, &pool_};
}

std::expected<void, Error> AppState::reload_tls(const config::Config& settings) {
  const config::Config forced = config::policy::read().applied(settings);
  const auto address = server_address(forced);
  auto chosen = tls::active(data_dir, address, tls_options());
  if (!chosen) {
    return std::unexpected(chosen.error());
  }
  tls->replace(std::move(chosen->config));
  if (custom_cert_.exchange(chosen->custom) != chosen->custom) {
    say(fmt::format("admin: now serving the {} certificate",
                    chosen->custom ? "uploaded" : "self-signed"));
  }
  return {};
}

std::optional<std::string> server_address(const config::Config& settings) {
  const std::string_view trimmed = base::trim(settings.hostname);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

bool needs_setup(const Path& data_dir) { return !auth::stored_hash(data_dir).has_value(); }

std::expected<void, Error> save_admin_port(const Path& data_dir, std::uint16_t port) {
  auto loaded = config::Config::load(data_dir);
  if (!loaded) {
    return std::unexpected(io_error(loaded.error().message()));
  }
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
