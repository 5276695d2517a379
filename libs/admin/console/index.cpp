// The admin page: first-time setup, sign-in, or the signed-in dashboard.
#include <utility>

#include "admin/console.hpp"
#include "admin/console/dashboard.hpp"
#include "admin/http/form.hpp"
#include "admin/pages.hpp"

namespace admin {

async::Task<http::Response> index(AppState& state, http::Request& req) {
  auto m = http::unique_query_value(req.query(), "m");
  if (!m) {
    co_return http::refusal(m.error());
  }
  if (!auth::stored_hash(state.data_dir)) {
    co_return is_local_client(req.peer) ? http::html(200, pages::setup(std::nullopt))
                                        : http::html(200, pages::setup_elsewhere(state.port));
  }
  auto session = state.sessions.of_request(req.headers, state.now());
  if (!session) {
    co_return http::html(200, pages::login(std::nullopt, login_heading(state.data_dir)));
  }
  std::optional<std::string> ok = *m ? console::message_text(**m) : std::nullopt;
  co_return dashboard(state, session->session.csrf, std::move(ok), std::nullopt, 200);
}

}  // namespace admin
