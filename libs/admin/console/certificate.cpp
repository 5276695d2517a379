// Uploading and removing the console's own certificate.
#include "admin/console/certificate.hpp"

#include "admin/console/dashboard.hpp"
#include "admin/http/form.hpp"
#include "admin/http/multipart.hpp"
#include "admin/tls/served.hpp"

namespace admin::console {

namespace {

using http::Response;

// 64 KiB for the certificate and the key each, not for both together. A part of exactly this size
// still passes.
constexpr std::size_t kMaxPemPart = 65'536;
constexpr std::string_view kTooLarge = "The certificate or key file is too large.";

// A field stays empty when its part is missing or has no content; certificate_upload treats both
// alike.
struct Pem {
  std::string cert;
  std::string key;
};

// A later part of the same name replaces an earlier one; an oversized one
// refuses the upload before the session is looked at.
std::expected<Pem, Response> pem_parts(std::vector<http::Part>& parts) {
  Pem pem;
  for (auto& part : parts) {
    // Parts with other names are ignored, whatever their size.
    if (part.name == "cert" || part.name == "key") {
      if (part.data.size() > kMaxPemPart) {
        return std::unexpected(http::plain(413, std::string(kTooLarge)));
      }
      (part.name == "cert" ? pem.cert : pem.key) = std::move(part.data);
    }
  }
  return pem;
}

// Falls back to the defaults when the settings can't be loaded, so a broken config does not block
// a certificate upload.
config::Config effective_or_defaults(const Context& ctx) {
  auto loaded = ctx.load_effective();
  return loaded ? loaded->config : config::Config::defaults();
}

// Serves the certificate chosen anew; nothing to do without a served one.
std::expected<void, Error> reload(const Context& ctx, const config::Config& settings) {
  // An empty reload_tls counts as success.
  return ctx.reload_tls ? ctx.reload_tls(settings) : std::expected<void, Error>{};
}

}  // namespace

async::Task<Response> certificate_upload(const Context& ctx, http::Request& request) {
  auto up = read_upload(request, kTooLarge);
  if (!up) {
    co_return std::move(up.error());
  }
  auto pem = pem_parts(up->parts);
  if (!pem) {
    co_return std::move(pem.error());
  }
  auto session = auth::csrf_check(*ctx.sessions, request.headers, http::Form{{"csrf", up->csrf}},
                                  ctx.clock->now());
  if (!session) {
    co_return auth::forbidden();
  }
  const std::string csrf = session->session.csrf;
  // The two are stored as a pair, so one without the other is refused before the lock is taken.
  if (pem->cert.empty() || pem->key.empty()) {
    co_return dashboard(ctx, csrf, std::nullopt,
                        "Choose both the certificate file and its private key file.", 400);
  }
  // Taken before the settings are read, so that the address, the stored files and the reload all
  // rest on the same settings.
  ConfigGuard guard = co_await ctx.lock();
  const config::Config settings = effective_or_defaults(ctx);
  const auto address = server_address(settings);
  // The result has two levels: an error means nothing is reported as saved, while a success may
  // still hold a text to show.
  auto stored = tls::store_custom(ctx.data_dir, {pem->cert, pem->key}, address, ctx.store);
  if (!stored) {
    co_return dashboard(ctx, csrf, std::nullopt, "Certificate not saved: " + stored.error().text(),
                        400);
  }
  // The files are already stored here, so a failed reload is a 500 and not "Certificate not
  // saved".
  if (auto reloaded = reload(ctx, settings); !reloaded) {
    co_return dashboard(ctx, csrf, std::nullopt, reloaded.error().text(), 500);
  }
  // Saved, but with a remark. It is shown on a page sent directly, since the redirect below
  // carries only a fixed code and would lose the text.
  if (*stored) {
    co_return dashboard(ctx, csrf, "Certificate saved. Reload the page to start using it.",
                        **stored, 200);
  }
  co_return http::see_other("/admin/?m=cert");
}

async::Task<Response> certificate_remove(const Context& ctx, http::Request& request) {
  auto posted = ctx.posted_form(request);
  if (!posted) {
    co_return std::move(posted.error());
  }
  // Kept for the dashboards below, whose forms need the token.
  const std::string csrf = std::move(posted->csrf);
  ConfigGuard guard = co_await ctx.lock();
  auto loaded = config::Config::load(ctx.data_dir);
  const config::Config settings = loaded ? loaded->config : config::Config::defaults();
  // Removal comes before the reload, because the reload chooses the certificate anew and must no
  // longer find the custom one.
  if (auto removed = tls::remove_custom(ctx.data_dir); !removed) {
    co_return dashboard(ctx, csrf, std::nullopt, removed.error().text(), 500);
  }
  // If this fails the custom certificate is already removed; the 500 reports only that the change
  // could not be put into service.
  if (auto reloaded = reload(ctx, settings); !reloaded) {
    co_return dashboard(ctx, csrf, std::nullopt, reloaded.error().text(), 500);
  }
  co_return http::see_other("/admin/?m=certremoved");
}

}  // namespace admin::console
