#pragma once
// The built-in stylesheet of the console and the download page.
#include <string_view>

#include "admin/http/message.hpp"

namespace admin {

// The stylesheet text (light and dark colour variables, the page classes).
std::string_view stylesheet();

// GET "/admin/style.css" and the download page's "/style.css".
http::Response style();

}  // namespace admin
