// The signed-in administrator's page, for the console's own handlers.
#include "admin/console/dashboard.hpp"
#include "admin/console.hpp"

namespace admin {

http::Response dashboard(AppState& state, std::string_view csrf, std::optional<std::string> ok,
                         std::optional<std::string> err, int status) {
  return console::dashboard(state.console(), std::string(csrf), std::move(ok), std::move(err),
                            status);
}

}  // namespace admin
