#pragma once
// Finding one cookie among a request's Cookie headers.
#include <optional>
#include <string>
#include <string_view>

#include "admin/http/message.hpp"

namespace admin::http {

// The raw value of the first cookie named `name` (case and all) in the Cookie
// headers, in order. A header holding a byte outside visible ASCII and tab is
// skipped whole; later cookies of the same name are never looked at.
std::optional<std::string> cookie(const Headers& headers, std::string_view name);

}  // namespace admin::http
