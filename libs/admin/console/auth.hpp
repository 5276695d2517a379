#pragma once
// The admin page's front door: first-time setup, sign-in, sign-out and the
// password change, and GET "/admin/" that shows setup, sign-in or the
// dashboard.
#include <string>
#include <string_view>

#include "admin/console/context.hpp"
#include "admin/http/message.hpp"

namespace admin::console {

// GET "/admin/": setup, sign-in or the dashboard with the "?m=" banner.
async::Task<http::Response> index(const Context& ctx, http::Request& request);
// POST "/admin/setup" (password, confirm), only from this computer.
async::Task<http::Response> setup(const Context& ctx, http::Request& request);
// POST "/admin/login" (password).
async::Task<http::Response> login(const Context& ctx, http::Request& request);
// POST "/admin/logout" (csrf).
async::Task<http::Response> logout(const Context& ctx, http::Request& request);
// POST "/admin/password" (csrf, current, password, confirm).
async::Task<http::Response> password(const Context& ctx, http::Request& request);

// The sign-in page's heading: the room name when it is not blank, else the
// host name.
std::string login_heading(const Context& ctx);

// True when the canonical client address is this computer.
bool is_local_client(std::string_view ip);

}  // namespace admin::console
