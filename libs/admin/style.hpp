#pragma once
// The built-in stylesheet of the console and the download page.
#include "admin/http/message.hpp"

namespace admin {

// GET "/admin/style.css" and the download page's "/style.css": light and dark
// colour variables and the page classes.
http::Response style();

}  // namespace admin
