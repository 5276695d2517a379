/*
 * Builds the dashboard answer in one pass: settings are loaded first, because the addresses,
 * certificate state and title are derived from them, and then the relay, video, background and
 * policy state is added. A settings failure becomes a warning on the page, so the page is still
 * rendered. The confirmation texts are looked up separately by key, and the caller passes the
 * chosen one in as the ok banner.
 */
#include "admin/console/dashboard.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace admin::console {

std::optional<std::string> message_text(std::string_view key) {
  // The size is written out and must match the entries. A larger number would add an empty pair at
  // the end, and an empty key would then match it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTexts{{
      {"bg", "Background image saved."},
      {"pw", "Password changed. Other signed-in browsers have been signed out."},
      {"cert", "Certificate saved. Reload the page to start using it."},
      {"saved", "Settings saved. The room display updates within a second."},
      {"relay", "Saved. Connecting to the relay server; the status below updates when you reload."},
      {"welcome", "Admin password saved. You're signed in."},
      {"relayoff",
       "Disconnected from the relay server. Browser sharing is off until you connect again."},
      {"bgremoved", "Background image removed."},
      {"certremoved", "Certificate removed; the self-signed one is used again. Reload the page."},
      {"relayforget",
       "This display's room ID and key were deleted. Connect with the enrollment code to enroll "
       "it again."},
      {"savedrestart",
       "Settings saved. Restart the server to apply the port and admin access changes; until then "
       "it keeps using the old ones."},
  }};
  for (const auto& [k, text] : kTexts) {
    if (k == key) {
      return std::string(text);
    }
  }
  return std::nullopt;
}

pages::DashboardView gather(const Context& ctx, std::string csrf, std::optional<std::string> ok,
                            std::optional<std::string> err) {
  pages::DashboardView v;
  v.ok = std::move(ok);
  v.err = std::move(err);
  v.csrf = std::move(csrf);
  if (auto loaded = ctx.load_effective()) {
    v.settings = std::move(loaded->config);
    v.warning = std::move(loaded->warning);
  } else {
    // v.settings keeps its default values here, and everything below works from those defaults.
    v.warning = loaded.error().message();
  }
  const std::string host = ctx.host();
  if (auto configured = base::trim(v.settings.hostname); !configured.empty()) {
    // A configured address replaces the LAN list; the two are not merged.
    v.addresses.emplace_back(configured);
  } else {
    for (const auto& a : ctx.lan()) {
      v.addresses.push_back(admin::to_string(a));
    }
  }
  if (ctx.certificate) {
    v.cert = ctx.certificate(v.settings);
  }
  v.relay = ctx.relay->status();
  if (ctx.video) {
    v.video = ctx.video();
  }
  v.managed_background = config::managed::background_path(ctx.data_dir).has_value();
  v.own_background = config::own_background_path(ctx.data_dir).has_value();
  v.background_shown = v.managed_background || v.own_background;
  // Blanks are trimmed for the test but not for display: "   " falls back to the host name, while
  // " Lab " is shown with its spaces.
  v.title = base::trim(v.settings.room_name).empty() ? host : v.settings.room_name;
  v.policy = ctx.policy();
  v.managed = config::managed::Managed::read(ctx.data_dir);
  v.now = ctx.clock->wall();
  return v;
}

http::Response dashboard(const Context& ctx, std::string csrf, std::optional<std::string> ok,
                         std::optional<std::string> err, int status) {
  // The status is passed through untouched, so a failed action can show the same page with an
  // error code.
  return http::html(status,
                    pages::dashboard(gather(ctx, std::move(csrf), std::move(ok), std::move(err))));
}

}  // namespace admin::console
