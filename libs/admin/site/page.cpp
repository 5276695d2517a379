/*
 * Builds the public download page for one visitor from the request's headers, the saved settings
 * and the relay's state. index draws these together: platform guesses the system from the
 * User-Agent, app_link turns the Host header into a link for phones, and download_links works out
 * the addresses. Header text is checked for its characters before it is used. These functions keep
 * nothing between requests.
 */
#include "admin/site/page.hpp"

#include <algorithm>
#include <variant>

#include "admin/pages/landing.hpp"
#include "base/text.hpp"

namespace admin::site {

namespace {

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

Platform platform(std::string_view ua) {
  Platform p;
  // Mobile is tested first because phones also name a desktop system: "Linux; Android 14" contains
  // "Linux", and an iPhone's "like Mac OS X" would count as macOS.
  p.mobile = contains(ua, "Android") || contains(ua, "iPhone") || contains(ua, "iPad") ||
             contains(ua, "Mobile");
  if (p.mobile) {
    return p;
  }
  if (contains(ua, "Windows")) {
    p.label = "Windows";
  } else if (contains(ua, "Macintosh") || contains(ua, "Mac OS X")) {
    p.label = "macOS";
  } else if (contains(ua, "Linux")) {
    p.label = "Linux";
  }
  return p;
}

std::optional<std::string> app_link(const http::Headers& headers) {
  auto host = http::find_header(headers, "Host");
  if (!host || !visible_ascii(*host)) {
    return std::nullopt;
  }
  std::string_view h = *host;
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
    auto port = h.substr(colon + 1);
    // An empty port passes too, so "host:" gives "host". "a:b" keeps its colon, since b is no
    // digit, and then fails the character test; "[::1]:80" loses its port and fails on the
    // bracket.
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      h = h.substr(0, colon);
    }
  }
  const bool ok = !h.empty() && h.size() <= 253 && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
  if (!ok) {
    return std::nullopt;
  }
  return "mirravane://present?room=" + base::ascii_lower(h);
}

bool https_address(std::string_view address) {
  return address.size() > 8 && base::ascii_lower(address.substr(0, 8)) == "https://";
}

std::vector<DownloadLink> download_links(const std::optional<std::string>& base,
                                         std::string_view download_url,
                                         std::optional<std::string_view> mine) {
  struct Target {
    std::string_view label, base_word, path_word;
  };
  static constexpr Target kTargets[] = {
      {"Windows", "windows", "win/"}, {"macOS", "macos", "mac/"}, {"Linux", "linux", "linux/"}};
  std::string_view url = base::trim(download_url);
  if (url.empty()) {
    url = config::kDefaultDownloadUrl;
  }
  // All trailing slashes go because one is put back below: "files/apps///" becomes
  // "files/apps/win/".
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  std::vector<DownloadLink> links;
  for (const auto& t : kTargets) {
    std::string address = base ? *base + "/download/" + std::string(t.base_word)
                               : std::string(url) + "/" + std::string(t.path_word);
    // The label is compared as text with the one platform returns, so both must spell the systems
    // alike.
    links.push_back({std::string(t.label), std::move(address), mine && *mine == t.label});
  }
  return links;
}

http::Response index(const console::Context& ctx, const http::Request& request) {
  auto loaded = ctx.load_effective();
  const config::Config settings = loaded ? loaded->config : config::Config::defaults();
  auto ua = http::find_header(request.headers, "User-Agent").value_or("");
  const Platform p = platform(visible_ascii(ua) ? ua : std::string_view{});
  // A gateway's public address is used only when it is an https:// address.
  auto base = ctx.relay->download_base();
  if (base && !https_address(*base)) {
    base.reset();
  }
  relay::BrowserShare share = ctx.relay->browser_share();
  if (auto* link = std::get_if<relay::share::Link>(&share); link && !https_address(link->url)) {
    // This destroys the Link that link points to, so link must not be used afterwards.
    share = relay::share::Unavailable{};
  }
  // Trimming only decides whether the name is blank; any other name is shown with its spaces.
  const bool blank = base::trim(settings.room_name).empty();
  pages::Landing page{p.mobile ? app_link(request.headers) : std::nullopt,
                      blank ? ctx.host() : settings.room_name, std::move(share),
                      download_links(base, settings.download_url, p.label), p.mobile};
  return http::html(200, pages::landing(page));
}

}  // namespace admin::site
