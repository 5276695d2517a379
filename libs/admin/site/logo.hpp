#pragma once
// The logo the download page shows, built into the program.
#include <string_view>

#include "admin/http/message.hpp"

namespace admin::site {

std::string_view logo_png();

// GET "/logo.png": 200, "image/png".
http::Response logo();

}  // namespace admin::site
