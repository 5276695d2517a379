#pragma once
// The relay form (POST "/admin/relay": csrf, action, server, code) and the
// audit-log download (GET "/admin/audit-log").
#include <string>
#include <string_view>

#include "admin/console/context.hpp"
#include "admin/http/message.hpp"

namespace admin::console {

async::Task<http::Response> relay_form(const Context& ctx, http::Request& request);

// "mirravane-audit-{host}.jsonl" with every character outside [A-Za-z0-9-]
// of the host name replaced by one "_".
std::string audit_file_name(std::string_view host);

async::Task<http::Response> audit_log(const Context& ctx, http::Request& request);

}  // namespace admin::console
