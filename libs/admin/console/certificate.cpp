// Uploading and removing the console's own certificate.
#include "admin/console.hpp"
#include "admin/http/form.hpp"
#include "admin/http/multipart.hpp"
#include "admin/tls/served.hpp"
#include "base/text.hpp"

namespace admin {

namespace {

using http::Response;

constexpr std::size_t kMaxPemPart = 65'536;
constexpr std::string_view kTooLarge = "The certificate or key file is too large.";

struct Upload {
  std::string csrf;
  std::string cert;
  std::string key;
};

// Every part is read before anything else is decided; a later part of the
// same name replaces an earlier one.
std::expected<Upload, Response> read_upload(const http::Request& req) {
  auto parts = http::read_multipart(req, kTooLarge);
  if (!parts) {
    return std::unexpected(std::move(parts.error()));
  }
  Upload up;
  for (auto& part : *parts) {
    if (part.name == "csrf") {
      up.csrf = base::valid_utf8(part.data) ? std::move(part.data) : std::string();
    } else if (part.name == "cert" || part.name == "key") {
      if (part.data.size() > kMaxPemPart) {
        return std::unexpected(http::plain(413, std::string(kTooLarge)));
      }
      (part.name == "cert" ? up.cert : up.key) = std::move(part.data);
    }
  }
  return up;
}

config::Config effective_or_defaults(const Path& dir) {
  auto loaded = config::Config::load_effective(dir);
  return loaded ? loaded->config : config::Config::defaults();
}

}  // namespace

async::Task<Response> certificate_upload(AppState& state, http::Request& req) {
  auto up = read_upload(req);
  if (!up) {
    co_return std::move(up.error());
  }
  auto session = state.sessions.of_request(req.headers, state.now());
  if (!session || !auth::same_token(up->csrf, session->session.csrf)) {
    co_return auth::forbidden();
  }
  const std::string csrf = session->session.csrf;
  if (up->cert.empty() || up->key.empty()) {
    co_return dashboard(state, csrf, std::nullopt,
                        "Choose both the certificate file and its private key file.", 400);
  }
  auto guard = co_await state.config_lock.lock();
  const config::Config settings = effective_or_defaults(state.data_dir);
  const auto address = server_address(settings);
  auto stored =
      tls::store_custom(state.data_dir, {up->cert, up->key}, address, state.services().store);
  if (!stored) {
    co_return dashboard(state, csrf, std::nullopt,
                        "Certificate not saved: " + stored.error().text(), 400);
  }
  if (auto reloaded = state.reload_tls(settings); !reloaded) {
    co_return dashboard(state, csrf, std::nullopt, reloaded.error().text(), 500);
  }
  if (*stored) {
    co_return dashboard(state, csrf, "Certificate saved. Reload the page to start using it.",
                        **stored, 200);
  }
  co_return http::see_other("/admin/?m=cert");
}

async::Task<Response> certificate_remove(AppState& state, http::Request& req) {
  auto form = http::read_form(req);
  if (!form) {
    co_return http::refusal(form.error());
  }
  auto session = auth::csrf_check(state.sessions, req.headers, *form, state.now());
  if (!session) {
    co_return auth::forbidden();
  }
  const std::string csrf = session->session.csrf;
  auto guard = co_await state.config_lock.lock();
  auto loaded = config::Config::load(state.data_dir);
  const config::Config settings = loaded ? loaded->config : config::Config::defaults();
  if (auto removed = tls::remove_custom(state.data_dir); !removed) {
    co_return dashboard(state, csrf, std::nullopt, removed.error().text(), 500);
  }
  if (auto reloaded = state.reload_tls(settings); !reloaded) {
    co_return dashboard(state, csrf, std::nullopt, reloaded.error().text(), 500);
  }
  co_return http::see_other("/admin/?m=certremoved");
}

}  // namespace admin
