/*
 * Builds HTML by joining strings: esc prepares text for element content and quoted attributes, and
 * banners and frame set it between fixed tags. frame escapes only the title, so the body must
 * arrive as finished HTML.
 */
#include "admin/pages/html.hpp"

namespace admin::pages {

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass, so the & of an inserted entity isn't escaped again. Calling esc twice on a text
  // does escape it twice.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string banners(const std::optional<std::string>& ok, const std::optional<std::string>& err) {
  std::string out;
  if (ok) {
    out += "<div class=\"banner ok\">" + esc(*ok) + "</div>";
  }
  if (err) {
    out += "<div class=\"banner err\">" + esc(*err) + "</div>";
  }
  return out;
}

std::string frame(std::string_view title, std::string_view css, std::string_view body) {
  std::string out =
      "<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport "
      "content=\"width=device-width, initial-scale=1\"><title>";
  out += esc(title);
  out += "</title><link rel=stylesheet href=";
  // Inserted unquoted and unescaped, so the address can't contain spaces or >.
  out += css;
  out += "></head><body><main>";
  out += body;
  out += "</main></body></html>";
  return out;
}

}  // namespace admin::pages
