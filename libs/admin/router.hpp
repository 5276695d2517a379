#pragma once
// The console's route table. Every handler takes the console's context and
// the request; the server adds the security headers to its answer.
#include <memory>

#include "admin/http/router.hpp"
#include "admin/state.hpp"

namespace admin {

// The console's sixteen routes, each handler bound to `state`.
std::shared_ptr<const http::Router> router(std::shared_ptr<AppState> state);

}  // namespace admin
