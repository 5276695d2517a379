// The one place where the console's and the download page's routes are listed.
#include "admin/console.hpp"
#include "admin/console/background.hpp"
#include "admin/console/image.hpp"
#include "admin/console/relay.hpp"
#include "admin/console/settings.hpp"
#include "admin/style.hpp"

namespace admin {

namespace {

using http::Request;
using http::Response;

// Both "/" and "/admin" come here, and the redirect leads to the route that has the trailing
// slash.
async::Task<Response> to_admin(AppState&, Request&) { co_return http::see_other("/admin/"); }
async::Task<Response> style_css(AppState&, Request&) { co_return style(); }

// The signed-in pages take only the part of the state they read and change.
template <async::Task<Response> (*Page)(const console::Context&, Request&)>
async::Task<Response> page(AppState& state, Request& req) {
  // Page is fixed at compile time, so each page<...> is a function of its own that fits in a Row
  // beside handlers that take the whole state.
  return Page(state.console(), req);
}

// The lambda holds its own copy of the shared_ptr, so the state lives at least as long as the
// routes that use it.
http::Handler with_state(const std::shared_ptr<AppState>& state, ConsoleHandler handler) {
  return [state, handler](Request& req) { return handler(*state, req); };
}

}  // namespace

std::shared_ptr<const http::Router> router(std::shared_ptr<AppState> state) {
  struct Row {
    const char* method;
    const char* path;
    ConsoleHandler handler;
  };
  // A new route needs one row here. A handler that works on the console context alone goes in
  // through page<...>.
  const Row rows[] = {
      {"GET", "/", to_admin},
      {"GET", "/admin", to_admin},
      {"GET", "/admin/", index},
      {"GET", "/admin/style.css", style_css},
      {"POST", "/admin/setup", setup},
      {"POST", "/admin/login", login},
      {"POST", "/admin/logout", logout},
      {"POST", "/admin/settings", page<console::settings>},
      {"GET", "/admin/background", page<console::background_get>},
      {"POST", "/admin/background", page<console::background_upload>},
      {"POST", "/admin/background/remove", page<console::background_remove>},
      {"POST", "/admin/certificate", certificate_upload},
      {"POST", "/admin/certificate/remove", certificate_remove},
      {"POST", "/admin/password", password},
      {"POST", "/admin/relay", page<console::relay_form>},
      {"GET", "/admin/audit-log", page<console::audit_log>},
  };
  auto r = std::make_shared<http::Router>();
  for (const auto& row : rows) {
    r->route(row.method, row.path, with_state(state, row.handler));
  }
  // The limit is set for the path, not for a method. No other path is given one here.
  r->body_limit("/admin/background", console::kBackgroundBodyLimit);
  return r;
}

}  // namespace admin
