/*
 * Turns a fixed table of methods, paths and handlers into the console's router. Each row becomes a
 * closure that gets the console context when a request arrives and passes it to the handler with
 * the request, so the handlers share one signature.
 */
#include "admin/router.hpp"

#include "admin/console/auth.hpp"
#include "admin/console/background.hpp"
#include "admin/console/certificate.hpp"
#include "admin/console/image.hpp"
#include "admin/console/relay.hpp"
#include "admin/console/settings.hpp"
#include "admin/style.hpp"

namespace admin {

namespace {

using console::Context;
using http::Request;
using http::Response;

// A page sees the console's context, never the whole AppState.
using Page = async::Task<Response> (*)(const Context&, Request&);

async::Task<Response> to_admin(const Context&, Request&) { co_return http::see_other("/admin/"); }
// Nothing is awaited here; the coroutine only gives style() the signature that Page requires.
async::Task<Response> style_css(const Context&, Request&) { co_return style(); }

}  // namespace

std::shared_ptr<const http::Router> router(std::shared_ptr<AppState> state) {
  struct Row {
    const char* method;
    const char* path;
    Page page;
  };
  const Row rows[] = {
      {"GET", "/", to_admin},
      {"GET", "/admin", to_admin},
      {"GET", "/admin/", console::index},
      {"GET", "/admin/style.css", style_css},
      {"POST", "/admin/setup", console::setup},
      {"POST", "/admin/login", console::login},
      {"POST", "/admin/logout", console::logout},
      {"POST", "/admin/settings", console::settings},
      {"GET", "/admin/background", console::background_get},
      {"POST", "/admin/background", console::background_upload},
      {"POST", "/admin/background/remove", console::background_remove},
      {"POST", "/admin/certificate", console::certificate_upload},
      {"POST", "/admin/certificate/remove", console::certificate_remove},
      {"POST", "/admin/password", console::password},
      {"POST", "/admin/relay", console::relay_form},
      {"GET", "/admin/audit-log", console::audit_log},
  };
  auto r = std::make_shared<http::Router>();
  for (const auto& row : rows) {
    // The closure shares ownership of state, keeping it alive as long as the router, and copies
    // the handler because rows ends with this function.
    r->route(row.method, row.path,
             [state, page = row.page](Request& req) { return page(state->console(), req); });
  }
  // Image uploads need more room than the router's default, which the other paths keep.
  r->body_limit("/admin/background", console::kBackgroundBodyLimit);
  return r;
}

}  // namespace admin
