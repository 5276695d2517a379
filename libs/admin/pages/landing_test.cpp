/*
 * Renders the download page for two computer and two phone visitors, with different sharing
 * states, and compares each result with its golden.
 */
#include "admin/pages/landing.hpp"

#include <gtest/gtest.h>

#include "admin/testing/golden.hpp"

namespace admin::pages {
namespace {

using admin::testing::expect_golden;

TEST(Landing, Variants) {
  auto links = site::download_links(std::nullopt, "https://d.example/", "macOS");
  auto phone_links = site::download_links(std::nullopt, "https://d.example/", std::nullopt);
  // The quote in this address would end the href early if it weren't escaped.
  const relay::BrowserShare link = relay::share::Link{"https://g.example/r/a\"b"};
  expect_golden("landing_desktop_share", landing({std::nullopt, "<Lab & Co>", link, links, false}));
  expect_golden("landing_phone_share",
                landing({"mirravane://present?room=room-12", "Lab", link, phone_links, true}));
  expect_golden("landing_busy", landing({std::nullopt, "Lab", relay::share::Busy{}, links, false}));
  // Unavailable adds no sentence about sharing, but the button that opens the app remains.
  expect_golden("landing_phone_unavailable",
                landing({"mirravane://present?room=room-12", "Lab", relay::share::Unavailable{},
                         phone_links, true}));
}

}  // namespace
}  // namespace admin::pages
