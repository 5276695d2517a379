/*
 * Builds the public download page from top to bottom as one string, then wraps it with frame. Two
 * things steer the text: whether the visitor is on a mobile device, and which alternative
 * page.share holds. Together they decide whether browser sharing is offered and how the download
 * block is introduced.
 */
#include "admin/pages/landing.hpp"

#include <algorithm>
#include <variant>

#include "admin/pages/html.hpp"

namespace admin::pages {

std::string landing(const Landing& page) {
  std::string body =
      "<img class=brand-logo src=/logo.png alt=Mirravane width=84 height=80><section "
      "class=share-card><p class=eyebrow>Present to</p><h1>" +
      esc(page.room) + "</h1>";
  const auto* link = std::get_if<relay::share::Link>(&page.share);
  // The button needs both a link and a computer; with a link on a phone, the text points to the
  // app instead. Alternatives other than Link and Busy add no sentence.
  const bool share_button = link && !page.mobile;
  if (share_button) {
    body +=
        "<p class=lead>Share from this browser. Nothing to install: you'll enter the code shown "
        "on the display.</p><p class=actions><a class=\"button primary\" href=\"" +
        esc(link->url) + "\">Share from this browser</a></p>";
  } else if (link) {
    body += "<p class=lead>To present from this phone or tablet, use the Mirravane app.</p>";
  } else if (std::holds_alternative<relay::share::Busy>(page.share)) {
    body += "<p class=\"banner warn\" role=status>This room is in use.</p>";
  }
  if (page.mobile && page.app_link) {
    body += "<p class=actions><a class=\"button primary\" href=\"" + esc(*page.app_link) +
            "\">Open in the Mirravane app</a></p>";
  }
  body += share_button ? "<div class=\"downloads-block secondary\"><h2>Or download the app</h2>"
                       : "<div class=\"downloads-block\"><h2>Download the app</h2>";
  if (page.mobile) {
    body +=
        "<p class=\"mobile-apps here\">On this phone or tablet, get Mirravane for Android, or for "
        "iPhone and iPad: search for Mirravane in Google Play or the App Store. For a "
        "computer:</p>";
  }
  body += "<ul class=downloads>";
  // Copied because page is const. The sort is stable, so the other platforms keep their order: if
  // B is the visitor's in A, B, C, the list becomes B, A, C.
  auto links = page.links;
  std::stable_sort(links.begin(), links.end(),
                   [](const auto& a, const auto& b) { return a.mine && !b.mine; });
  for (const auto& l : links) {
    body += std::string("<li><a") + (l.mine ? " class=mine" : " class=other") + " href=\"" +
            esc(l.address) + "\">Mirravane for " + esc(l.label) + "</a></li>";
  }
  body += "</ul>";
  if (!page.mobile) {
    body +=
        "<p class=mobile-apps>Presenting from a phone or tablet? Mirravane is also available for "
        "Android, and for iPhone and iPad: search for Mirravane in Google Play or the App "
        "Store.</p>";
  }
  body +=
      "<p class=hint>Already have the app? Enter this room's address and the code on the "
      "display.</p></div></section>";
  return frame("Mirravane", "/style.css", body);
}

}  // namespace admin::pages
