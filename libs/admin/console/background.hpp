#pragma once
// The background image's console routes: upload (POST "/admin/background",
// multipart "csrf" and "image"), preview (GET "/admin/background") and
// removal (POST "/admin/background/remove", form "csrf").
#include "admin/console/context.hpp"
#include "admin/http/message.hpp"

namespace admin::console {

inline constexpr std::string_view kImageTooLarge = "The image is larger than 10 MB.";

async::Task<http::Response> background_upload(const Context& ctx, http::Request& request);
async::Task<http::Response> background_get(const Context& ctx, http::Request& request);
async::Task<http::Response> background_remove(const Context& ctx, http::Request& request);

}  // namespace admin::console
