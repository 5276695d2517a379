#pragma once
// What every HTML page is made with: escaping, banners and the common frame.
// Pages run no script and use no style attributes (the Content-Security-Policy
// would drop them).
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

}  // namespace admin::pages
