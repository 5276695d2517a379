#pragma once
// The console's own certificate: upload (POST "/admin/certificate",
// multipart "csrf", "cert" and "key") and removal (POST
// "/admin/certificate/remove", form "csrf").
#include "admin/console/context.hpp"
#include "admin/http/message.hpp"

namespace admin::console {

async::Task<http::Response> certificate_upload(const Context& ctx, http::Request& request);
async::Task<http::Response> certificate_remove(const Context& ctx, http::Request& request);

}  // namespace admin::console
