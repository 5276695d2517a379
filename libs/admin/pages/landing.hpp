#pragma once
// The public download page's HTML.
#include <optional>
#include <string>
#include <vector>

#include "admin/site/page.hpp"
#include "relay/relay.hpp"

namespace admin::pages {

struct Landing {
  std::optional<std::string> app_link;
  std::string room;
  relay::BrowserShare share;
  std::vector<site::DownloadLink> links;  // the visitor's platform is moved first
  bool mobile = false;
};

std::string landing(const Landing& page);

}  // namespace admin::pages
