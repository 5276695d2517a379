/*
 * Walks the Cookie headers in order, splits each at semicolons and returns the text after the
 * first equals sign of the first piece whose name matches.
 */
#include "admin/http/cookie.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace admin::http {

namespace {

// The cast keeps bytes above 127 from being negative where char is signed.
bool visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

}  // namespace

std::optional<std::string> cookie(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::ascii_lower(h.name) != "cookie" || !visible(h.value)) {
      continue;
    }
    std::string_view rest = h.value;
    while (true) {
      auto semi = rest.find(';');
      auto piece = base::trim(rest.substr(0, semi));
      auto eq = piece.find('=');
      // A piece without an equals sign is passed over. Later ones stay in the value: "a=b=c" gives
      // "b=c".
      if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
        return std::string(piece.substr(eq + 1));
      }
      if (semi == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

}  // namespace admin::http
