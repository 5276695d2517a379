#pragma once
// The console's handlers and its route table. Every handler takes the shared
// state and the request; the server adds the security headers to its answer.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/http/message.hpp"
#include "admin/http/router.hpp"
#include "admin/state.hpp"
#include "async/wake.hpp"

namespace admin {

using ConsoleHandler = async::Task<http::Response> (*)(AppState&, http::Request&);

// The console's sixteen routes, each handler bound to `state`.
std::shared_ptr<const http::Router> router(std::shared_ptr<AppState> state);

// GET "/admin/": setup, sign-in or the dashboard with the "?m=" banner.
async::Task<http::Response> index(AppState& state, http::Request& req);
// POST "/admin/setup", "/admin/login", "/admin/logout", "/admin/password".
async::Task<http::Response> setup(AppState& state, http::Request& req);
async::Task<http::Response> login(AppState& state, http::Request& req);
async::Task<http::Response> logout(AppState& state, http::Request& req);
async::Task<http::Response> password(AppState& state, http::Request& req);
// POST "/admin/certificate" (multipart "csrf", "cert", "key") and its removal.
async::Task<http::Response> certificate_upload(AppState& state, http::Request& req);
async::Task<http::Response> certificate_remove(AppState& state, http::Request& req);

// The signed-in administrator's page with its banners and status. Never fails.
http::Response dashboard(AppState& state, std::string_view csrf, std::optional<std::string> ok,
                         std::optional<std::string> err, int status);

// The sign-in page's heading: the room name when it is not blank, else the
// host name.
std::string login_heading(const Path& data_dir);

// True when the canonical client address is this computer.
bool is_local_client(std::string_view ip);

// Records a console event carrying the client's address.
void record(AppState& state, std::string_view event, const std::string& ip);

}  // namespace admin
