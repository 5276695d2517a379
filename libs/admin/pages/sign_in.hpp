#pragma once
// The console's pages before sign-in: first-time setup, the sign-in form, and
// the page a remote browser gets while setup is pending.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace admin::pages {

std::string setup(const std::optional<std::string>& error);
std::string login(const std::optional<std::string>& error, std::string_view heading);
std::string setup_elsewhere(std::uint16_t port);

}  // namespace admin::pages
