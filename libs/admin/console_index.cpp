// The admin page: first-time setup, sign-in, or the signed-in dashboard.
#include <array>
#include <utility>

#include "admin/console.hpp"
#include "admin/http_form.hpp"
#include "admin/pages.hpp"

namespace admin {

namespace {

// The table holds the confirmation texts the dashboard can show, picked by the key in the query
// string, so a link can choose a message but can't supply its wording. The size must match the
// number of entries: one too many fails to compile, while one too few leaves an empty pair that an
// empty key would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kMessages = {{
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
     "This display's room ID and key were deleted. Connect with the enrollment code to enroll it "
     "again."},
    {"savedrestart",
     "Settings saved. Restart the server to apply the port and admin access changes; until then "
     "it keeps using the old ones."},
}};

}  // namespace

// Keys are compared whole and with case. An unknown key gives no message rather than an error, so
// a stale or mistyped link still opens the page.
std::optional<std::string> message_text(std::string_view key) {
  for (const auto& [k, text] : kMessages) {
    if (k == key) {
      return std::string(text);
    }
  }
  return std::nullopt;
}

// The checks run in a fixed order: the query first, then whether a password is stored, then the
// session. Each one that fails answers at once, so the dashboard is reached only when all three
// pass.
async::Task<http::Response> index(AppState& state, http::Request& req) {
  auto m = http::unique_query_value(req.query(), "m");
  if (!m) {
    co_return http::plain(m.error().status, m.error().text);
  }
  // With no stored password the session isn't looked at. Only a client on this computer gets the
  // setup form; others get a page built from the port.
  if (!auth::stored_hash(state.data_dir)) {
    co_return is_local_client(req.peer) ? http::html(200, pages::setup(std::nullopt))
                                        : http::html(200, pages::setup_elsewhere(state.port));
  }
  auto session = state.sessions.of_request(req.headers, state.now());
  if (!session) {
    co_return http::html(200, pages::login(std::nullopt, login_heading(state.data_dir)));
  }
  // The outer value is the parse result and the inner one says whether the parameter was present,
  // hence the double dereference.
  std::optional<std::string> ok = *m ? message_text(**m) : std::nullopt;
  co_return dashboard(state, session->session.csrf, std::move(ok), std::nullopt, 200);
}

}  // namespace admin
