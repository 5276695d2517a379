// Setup, sign-in, sign-out and password change.
#include "admin/console/auth.hpp"

#include <arpa/inet.h>

#include <exception>

#include "admin/console/dashboard.hpp"
#include "admin/http/form.hpp"
#include "admin/keys.hpp"
#include "admin/pages/sign_in.hpp"
#include "base/text.hpp"
#include "json/json.hpp"

namespace admin::console {

namespace {

using http::Response;

// The setup and sign-in forms must come from the console's own pages: a page
// of another origin must not choose the password or sign in. Our pages send
// no referrer, so a browser posts them with Origin "null" and only its
// Sec-Fetch-Site "same-origin" tells them apart from an opaque origin (a
// sandboxed frame, a file or data page), which is never ours. A client that
// sends no Origin at all is no browser's cross-origin form.
bool own_origin(const http::Request& req) {
  const auto site = http::find_header(req.headers, "Sec-Fetch-Site");
  if (site && *site != "same-origin" && *site != "none") {
    return false;
  }
  const auto origin = http::find_header(req.headers, "Origin");
  if (!origin) {
    return true;
  }
  if (*origin == "null") {
    return site == "same-origin";
  }
  const auto host = http::find_header(req.headers, "Host");
  return host && base::ascii_lower(*origin) == base::ascii_lower("https://" + std::string(*host));
}

Response task_failed(const std::string& why) {
  return http::plain(500, "The password could not be stored: " + why);
}

auth::PrivateWriter private_writer() {
  return [](const std::filesystem::path& path, std::string_view bytes) {
    return write_private(path, bytes);
  };
}

// set_password on the pool: the function's outcome, or the task's failure.
struct Stored {
  std::expected<void, Error> result;
  std::optional<std::string> failed;
};

async::Task<Stored> store_password(const Context& ctx, std::string pw) {
  auto job = [dir = ctx.data_dir, pw = std::move(pw), random = ctx.random]() {
    return auth::set_password(dir, pw, random, private_writer());
  };
  Stored out;
  auto ran = co_await async::run_blocking(*ctx.pool, std::move(job));
  if (ran) {
    out.result = std::move(*ran);
  } else {
    out.failed = task_failed(ran.error().text()).body;
  }
  co_return out;
}

// The new session's 303 with its cookie, sent on to `location`.
Response signed_in(const Context& ctx, std::string location) {
  auto started = auth::start_session(*ctx.sessions, ctx.clock->now(), ctx.random);
  if (!started) {
    return http::plain(500, started.error().text());
  }
  started->set("Location", std::move(location));
  return std::move(*started);
}

// A console event carrying the client's address.
void record(const Context& ctx, std::string_view event, const std::string& ip) {
  auto fields = json::Value::object();
  fields.add("ip", json::Value::string(ip));
  ctx.audit->record(event, std::move(fields));
}

}  // namespace

bool is_local_client(std::string_view ip) {
  const std::string text(ip);
  Ipv4 v4{};
  Ipv6 v6{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) {
    return is_local(v4);
  }
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) {
    return is_local(v6);
  }
  return false;
}

std::string login_heading(const Context& ctx) {
  auto loaded = ctx.load_effective();
  const std::string room = loaded ? loaded->config.room_name : std::string();
  if (!base::trim(room).empty()) {
    return room;
  }
  return ctx.host();
}

async::Task<Response> setup(const Context& ctx, http::Request& request) {
  // Nothing else is looked at, so a remote client learns nothing from here.
  if (!is_local_client(request.peer)) {
    co_return http::html(403, pages::setup_elsewhere(ctx.port));
  }
  if (!own_origin(request)) {
    co_return auth::forbidden();
  }
  auto form = http::read_form(request);
  if (!form) {
    co_return http::refusal(form.error());
  }
  ConfigGuard guard = co_await ctx.lock();
  if (auth::stored_hash(ctx.data_dir)) {
    co_return http::see_other("/admin/");
  }
  const std::string pw = http::field(*form, "password");
  if (auto fits = auth::password_problem(pw, http::field(*form, "confirm")); !fits) {
    co_return http::html(400, pages::setup(fits.error().text()));
  }
  Stored stored = co_await store_password(ctx, pw);
  if (stored.failed) {
    co_return http::plain(500, *stored.failed);
  }
  if (!stored.result) {
    co_return http::html(500, pages::setup(stored.result.error().text()));
  }
  record(ctx, "admin_password_set", request.peer);
  // Sessions from before a reset of the password file end here.
  ctx.sessions->clear();
  co_return signed_in(ctx, "/admin/?m=welcome");
}

async::Task<Response> login(const Context& ctx, http::Request& request) {
  // A page of another site must not sign this browser in to a session of its choosing.
  if (!own_origin(request)) {
    co_return auth::forbidden();
  }
  if (!auth::stored_hash(ctx.data_dir)) {
    co_return http::see_other("/admin/");
  }
  auto form = http::read_form(request);
  if (!form) {
    co_return http::refusal(form.error());
  }
  auto checked = co_await auth::check_password(ctx.password_check(), request.peer,
                                               http::field(*form, "password"), "sign_in");
  if (!checked) {
    co_return http::html(401, pages::login(checked.error().text(), login_heading(ctx)));
  }
  record(ctx, "admin_signed_in", request.peer);
  auto started = auth::start_session(*ctx.sessions, ctx.clock->now(), ctx.random);
  if (!started) {
    co_return http::plain(500, started.error().text());
  }
  co_return std::move(*started);
}

async::Task<Response> logout(const Context& ctx, http::Request& request) {
  auto posted = ctx.posted_form(request);
  if (!posted) {
    co_return std::move(posted.error());
  }
  ctx.sessions->remove(posted->token);
  record(ctx, "admin_signed_out", request.peer);
  auto r = http::see_other("/admin/");
  r.set("Set-Cookie", auth::clearing_cookie());
  co_return r;
}

async::Task<Response> password(const Context& ctx, http::Request& request) {
  auto posted = ctx.posted_form(request);
  if (!posted) {
    co_return std::move(posted.error());
  }
  const std::string csrf = std::move(posted->csrf);
  const http::Form& form = posted->form;
  auto checked = co_await auth::check_password(ctx.password_check(), request.peer,
                                               http::field(form, "current"), "password_change");
  if (!checked) {
    co_return dashboard(ctx, csrf, std::nullopt, "Password not changed: " + checked.error().text(),
                        400);
  }
  const std::string pw = http::field(form, "password");
  if (auto fits = auth::password_problem(pw, http::field(form, "confirm")); !fits) {
    co_return dashboard(ctx, csrf, std::nullopt, fits.error().text(), 400);
  }
  ConfigGuard guard = co_await ctx.lock();
  Stored stored = co_await store_password(ctx, pw);
  if (stored.failed) {
    co_return http::plain(500, *stored.failed);
  }
  if (!stored.result) {
    co_return dashboard(ctx, csrf, std::nullopt, stored.result.error().text(), 500);
  }
  ctx.sessions->clear();
  record(ctx, "admin_password_changed", request.peer);
  co_return signed_in(ctx, "/admin/?m=pw");
}

}  // namespace admin::console
