// The one place where the console's and the download page's routes are listed.
#include "admin/console.hpp"
#include "admin/style.hpp"

namespace admin {

namespace {

using http::Request;
using http::Response;

constexpr std::size_t kBackgroundBodyLimit = 10'551'296;

async::Task<Response> to_admin(AppState&, Request&) { co_return http::see_other("/admin/"); }
async::Task<Response> style_css(AppState&, Request&) { co_return style(); }

// Pages that are not served by this build yet answer plainly instead of 404,
// so that the method rules of their paths already hold.
async::Task<Response> unavailable(AppState&, Request&) {
  co_return http::plain(503, "This page is not available yet.");
}

async::Task<Response> download_page(AppState&, Request&) {
  co_return http::plain(503, "The download page is not available yet.");
}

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
  const Row rows[] = {
      {"GET", "/", to_admin},
      {"GET", "/admin", to_admin},
      {"GET", "/admin/", index},
      {"GET", "/admin/style.css", style_css},
      {"POST", "/admin/setup", setup},
      {"POST", "/admin/login", login},
      {"POST", "/admin/logout", logout},
      {"POST", "/admin/settings", unavailable},
      {"GET", "/admin/background", unavailable},
      {"POST", "/admin/background", unavailable},
      {"POST", "/admin/background/remove", unavailable},
      {"POST", "/admin/certificate", certificate_upload},
      {"POST", "/admin/certificate/remove", certificate_remove},
      {"POST", "/admin/password", password},
      {"POST", "/admin/relay", unavailable},
      {"GET", "/admin/audit-log", unavailable},
  };
  auto r = std::make_shared<http::Router>();
  for (const auto& row : rows) {
    r->route(row.method, row.path, with_state(state, row.handler));
  }
  r->body_limit("/admin/background", kBackgroundBodyLimit);
  return r;
}

std::shared_ptr<const http::Router> site_router(std::shared_ptr<AppState> state) {
  auto r = std::make_shared<http::Router>();
  r->route("GET", "/", with_state(state, download_page));
  r->route("GET", "/style.css", with_state(state, style_css));
  return r;
}

}  // namespace admin
