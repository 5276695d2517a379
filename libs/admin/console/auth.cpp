// Setup, sign-in, sign-out and password change.
#include <arpa/inet.h>

#include <exception>

#include "admin/console.hpp"
#include "admin/http/form.hpp"
#include "admin/keys.hpp"
#include "admin/pages.hpp"
#include "base/text.hpp"
#include "json/json.hpp"

namespace admin {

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

async::Task<Stored> store_password(AppState& state, std::string pw) {
  auto job = [dir = state.data_dir, pw = std::move(pw), random = state.services().random]() {
    return auth::set_password(dir, pw, random, private_writer());
  };
  Stored out;
  auto ran = co_await async::run_blocking(state.pool(), std::move(job));
  if (ran) {
    out.result = std::move(*ran);
  } else {
    out.failed = task_failed(ran.error().text()).body;
  }
  co_return out;
}

// The new session's 303 with its cookie, sent on to `location`.
Response signed_in(AppState& state, std::string location) {
  auto started = auth::start_session(state.sessions, state.now(), state.services().random);
  if (!started) {
    return http::plain(500, started.error().text());
  }
  started->set("Location", std::move(location));
  return std::move(*started);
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

void record(AppState& state, std::string_view event, const std::string& ip) {
  auto fields = json::Value::object();
  fields.add("ip", json::Value::string(ip));
  state.audit->record(event, std::move(fields));
}

std::string login_heading(const Path& data_dir) {
  auto loaded = config::Config::load_effective(data_dir);
  const std::string room = loaded ? loaded->config.room_name : std::string();
  if (!base::trim(room).empty()) {
    return room;
  }
  return host_name();
}

async::Task<Response> setup(AppState& state, http::Request& req) {
  // Nothing else is looked at, so a remote client learns nothing from here.
  if (!is_local_client(req.peer)) {
    co_return http::html(403, pages::setup_elsewhere(state.port));
  }
  if (!own_origin(req)) {
    co_return auth::forbidden();
  }
  auto form = http::read_form(req);
  if (!form) {
    co_return http::refusal(form.error());
  }
  auto guard = co_await state.config_lock.lock();
  if (auth::stored_hash(state.data_dir)) {
    co_return http::see_other("/admin/");
  }
  const std::string pw = field(*form, "password");
  if (auto fits = auth::password_problem(pw, field(*form, "confirm")); !fits) {
    co_return http::html(400, pages::setup(fits.error().text()));
  }
  Stored stored = co_await store_password(state, pw);
  if (stored.failed) {
    co_return http::plain(500, *stored.failed);
  }
  if (!stored.result) {
    co_return http::html(500, pages::setup(stored.result.error().text()));
  }
  record(state, "admin_password_set", req.peer);
  // Sessions from before a reset of the password file end here.
  state.sessions.clear();
  co_return signed_in(state, "/admin/?m=welcome");
}

async::Task<Response> login(AppState& state, http::Request& req) {
  // A page of another site must not sign this browser in to a session of its choosing.
  if (!own_origin(req)) {
    co_return auth::forbidden();
  }
  if (!auth::stored_hash(state.data_dir)) {
    co_return http::see_other("/admin/");
  }
  auto form = http::read_form(req);
  if (!form) {
    co_return http::refusal(form.error());
  }
  auto checked = co_await auth::check_password(state.password_check(), req.peer,
                                               field(*form, "password"), "sign_in");
  if (!checked) {
    co_return http::html(401, pages::login(checked.error().text(), login_heading(state.data_dir)));
  }
  record(state, "admin_signed_in", req.peer);
  auto started = auth::start_session(state.sessions, state.now(), state.services().random);
  if (!started) {
    co_return http::plain(500, started.error().text());
  }
  co_return std::move(*started);
}

async::Task<Response> logout(AppState& state, http::Request& req) {
  auto form = http::read_form(req);
  if (!form) {
    co_return http::refusal(form.error());
  }
  auto session = auth::csrf_check(state.sessions, req.headers, *form, state.now());
  if (!session) {
    co_return auth::forbidden();
  }
  state.sessions.remove(session->token);
  record(state, "admin_signed_out", req.peer);
  auto r = http::see_other("/admin/");
  r.set("Set-Cookie", auth::clearing_cookie());
  co_return r;
}

async::Task<Response> password(AppState& state, http::Request& req) {
  auto form = http::read_form(req);
  if (!form) {
    co_return http::refusal(form.error());
  }
  auto session = auth::csrf_check(state.sessions, req.headers, *form, state.now());
  if (!session) {
    co_return auth::forbidden();
  }
  const std::string csrf = session->session.csrf;
  auto checked = co_await auth::check_password(state.password_check(), req.peer,
                                               field(*form, "current"), "password_change");
  if (!checked) {
    co_return dashboard(state, csrf, std::nullopt,
                        "Password not changed: " + checked.error().text(), 400);
  }
  const std::string pw = field(*form, "password");
  if (auto fits = auth::password_problem(pw, field(*form, "confirm")); !fits) {
    co_return dashboard(state, csrf, std::nullopt, fits.error().text(), 400);
  }
  auto guard = co_await state.config_lock.lock();
  Stored stored = co_await store_password(state, pw);
  if (stored.failed) {
    co_return http::plain(500, *stored.failed);
  }
  if (!stored.result) {
    co_return dashboard(state, csrf, std::nullopt, stored.result.error().text(), 500);
  }
  state.sessions.clear();
  record(state, "admin_password_changed", req.peer);
  co_return signed_in(state, "/admin/?m=pw");
}

}  // namespace admin
