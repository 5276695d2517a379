#pragma once
// HTML of the console's pages: escaping, banners, the common frame, and the
// setup, sign-in and not-set-up pages. Pages run no script and use no style
// attributes (the Content-Security-Policy would drop them).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace admin::pages {

inline constexpr std::string_view kConsoleCss = "/admin/style.css";

// & < > " ' as entities; everything else unchanged.
std::string esc(std::string_view text);

// The ok banner, then the error banner, each only when its text is given.
std::string banners(const std::optional<std::string>& ok, const std::optional<std::string>& err);

// The single-line document around a body; the title is escaped, the body
// inserted as it is.
std::string frame(std::string_view title, std::string_view css, std::string_view body);

std::string setup(const std::optional<std::string>& error);
std::string login(const std::optional<std::string>& error, std::string_view heading);
std::string setup_elsewhere(std::uint16_t port);

}  // namespace admin::pages
