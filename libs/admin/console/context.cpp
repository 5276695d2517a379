/*
 * Resolves what the console pages ask of their context: a forced source or callback is used when
 * set, and the program's own function otherwise. Form posts and uploads become either parsed
 * values or a ready refusal response that a handler can return as it is. posted_form settles the
 * session question itself, while read_upload hands the CSRF text back for its caller to check.
 */
#include "admin/console/context.hpp"

#include "base/system.hpp"
#include "base/text.hpp"

namespace admin::console {

config::policy::Policy Context::policy() const {
  return forced ? config::policy::build(*forced) : config::policy::read();
}

std::expected<config::Loaded, std::error_code> Context::load_effective() const {
  return forced ? config::Config::load_effective(data_dir, *forced)
                : config::Config::load_effective(data_dir);
}

std::string Context::host() const { return host_name ? host_name() : base::host_name(); }

std::vector<Ipv4> Context::lan() const {
  return lan_addresses ? lan_addresses() : admin::lan_addresses();
}

async::Task<ConfigGuard> Context::lock() const {
  if (!lock_config) {
    // A null guard is a normal result here, so a caller must not take null for a failed lock.
    co_return ConfigGuard{};
  }
  co_return co_await lock_config();
}

auth::PasswordCheck Context::password_check() const {
  return {data_dir, throttle, audit, clock, pool, peer_gate};
}

std::optional<auth::SessionRef> Context::session(const http::Headers& headers) const {
  // sessions and clock are dereferenced unchecked, so both must be set before a request is served.
  return sessions->of_request(headers, clock->now());
}

std::expected<PostedForm, http::Response> Context::posted_form(const http::Request& request) const {
  auto form = http::read_form(request);
  if (!form) {
    return std::unexpected(http::refusal(form.error()));
  }
  auto session = auth::csrf_check(*sessions, request.headers, *form, clock->now());
  if (!session) {
    return std::unexpected(auth::forbidden());
  }
  return PostedForm{std::move(*form), std::move(session->session.csrf), std::move(session->token)};
}

std::expected<Upload, http::Response> read_upload(const http::Request& request,
                                                  std::string_view too_large) {
  auto parts = http::read_multipart(request, too_large);
  if (!parts) {
    return std::unexpected(std::move(parts.error()));
  }
  Upload up;
  for (auto& part : *parts) {
    if (part.name == "csrf") {
      up.csrf = base::valid_utf8(part.data) ? std::move(part.data) : std::string();
    } else {
      up.parts.push_back(std::move(part));
    }
  }
  return up;
}

std::optional<std::string> server_address(const config::Config& settings) {
  const std::string_view trimmed = base::trim(settings.hostname);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace admin::console
