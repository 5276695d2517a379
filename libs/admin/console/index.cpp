// The admin page: first-time setup, sign-in, or the signed-in dashboard.
#include <utility>

#include "admin/console/auth.hpp"
#include "admin/console/dashboard.hpp"
#include "admin/http/form.hpp"
#include "admin/pages/sign_in.hpp"

namespace admin::console {

// Answers with the first page that applies. An "m" that can't be read as one value is refused, and
// without a stored hash the setup page goes to a local client while others get a page built from
// the port. Next comes sign-in without a session, then the dashboard, where "m" picks the message
// shown.
async::Task<http::Response> index(const Context& ctx, http::Request& request) {
  auto m = http::unique_query_value(request.query(), "m");
  if (!m) {
    co_return http::refusal(m.error());
  }
  if (!auth::stored_hash(ctx.data_dir)) {
    co_return is_local_client(request.peer) ? http::html(200, pages::setup(std::nullopt))
                                            : http::html(200, pages::setup_elsewhere(ctx.port));
  }
  auto session = ctx.session(request.headers);
  if (!session) {
    co_return http::html(200, pages::login(std::nullopt, login_heading(ctx)));
  }
  std::optional<std::string> ok = *m ? message_text(**m) : std::nullopt;
  co_return dashboard(ctx, session->session.csrf, std::move(ok), std::nullopt, 200);
}

}  // namespace admin::console
