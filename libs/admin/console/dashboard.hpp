#pragma once
// The signed-in dashboard as an answer: its view gathered from settings,
// relay, video and certificate state, and the confirmation texts of "?m=" keys.
#include <optional>
#include <string>
#include <string_view>

#include "admin/console/context.hpp"
#include "admin/http/message.hpp"
#include "admin/pages/dashboard.hpp"

namespace admin::console {

// The confirmation banner of a "?m=" key (exact match), or none.
std::optional<std::string> message_text(std::string_view key);

// Everything the page shows, read afresh; never fails.
pages::DashboardView gather(const Context& ctx, std::string csrf, std::optional<std::string> ok,
                            std::optional<std::string> err);

// The dashboard as an HTML answer with the caller's status.
http::Response dashboard(const Context& ctx, std::string csrf, std::optional<std::string> ok,
                         std::optional<std::string> err, int status);

}  // namespace admin::console
