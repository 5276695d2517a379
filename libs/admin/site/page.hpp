#pragma once
// The public download page: platform guess from the User-Agent, the app link
// from the Host header and the three download links; its HTML is
// pages::landing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/console/context.hpp"
#include "admin/http/message.hpp"
#include "relay/relay.hpp"

namespace admin::site {

struct Platform {
  std::optional<std::string_view> label;  // "Windows", "macOS", "Linux"; none on mobile
  bool mobile = false;
  friend bool operator==(const Platform&, const Platform&) = default;
};

// Case-sensitive substring tests on the User-Agent text.
Platform platform(std::string_view user_agent);

// "mirravane://present?room={host}" from the Host header, when it names a
// plain host name or IPv4 address.
std::optional<std::string> app_link(const http::Headers& headers);

struct DownloadLink {
  std::string label;
  std::string address;
  bool mine = false;
};

// Windows, macOS, Linux: under the relay's download base when there is one,
// else under the download address (its trailing "/" removed).
std::vector<DownloadLink> download_links(const std::optional<std::string>& base,
                                         std::string_view download_url,
                                         std::optional<std::string_view> mine);

// A gateway address becomes a link only when it is https://.
bool https_address(std::string_view address);

// GET "/": the page for this visitor.
http::Response index(const console::Context& ctx, const http::Request& request);

}  // namespace admin::site
