/*
 * Checks the built-in stylesheet as plain text: its status, type and encoding first, then a list
 * of fragments that the pages rely on. It doesn't parse CSS, so it shows that a rule is present
 * and not how it looks.
 */
#include <gtest/gtest.h>

#include "admin/style.hpp"
#include "base/text.hpp"

namespace admin {
namespace {

TEST(Style, DefinesEveryColourVariableAndPageClass) {
  const auto r = style();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::find_header(r.headers, "Content-Type"), "text/css; charset=utf-8");
  // A view into r.body, valid only as long as `r` is.
  const std::string_view css = r.body;
  EXPECT_TRUE(base::valid_utf8(css));
  // Each colour variable appears with its light and its dark value, so losing either block fails.
  // The match is on exact text: writing "--bg: #f4f5f7" with a space would fail too. A class found
  // only in a compound selector counts, as ".here" does through ".mobile-apps.here". Add a needle
  // when a page starts to use a new class.
  for (const char* needle : {"--bg:#f4f5f7",
                             "--bg:#14181e",
                             "--card:#fff",
                             "--card:#1d232b",
                             "--text:#1d2430",
                             "--text:#e6e9ee",
                             "--muted:#5d6878",
                             "--muted:#9aa4b2",
                             "--line:#d9dde3",
                             "--line:#323a45",
                             "--accent:#1f5fbf",
                             "--accent:#6ea2ff",
                             "--ok:#1d7a3e",
                             "--ok:#5cc28a",
                             "--warn:#a15c00",
                             "--warn:#e0a24a",
                             "--bad:#b3261e",
                             "--bad:#f2827a",
                             "--on-fill:#fff",
                             "--on-fill:#10151c",
                             "prefers-color-scheme:dark",
                             ".banner.ok",
                             ".banner.err",
                             ".banner.warn",
                             ".status.ok",
                             ".status.bad",
                             "img.bg",
                             "form.inline",
                             "code.pick",
                             "ul.downloads",
                             "a.button",
                             "a.other",
                             "p.actions",
                             ".brand-logo",
                             ".share-card",
                             ".eyebrow",
                             ".lead",
                             ".downloads-block",
                             ".secondary",
                             "a.mine",
                             ".mobile-apps",
                             ".here",
                             ".row",
                             ".check",
                             "button.plain",
                             "section.gap",
                             "h2.gap",
                             ".hint",
                             ".sub"}) {
    // Names the needle in a failure message; since EXPECT doesn't stop the loop, one run lists all
    // the missing ones.
    SCOPED_TRACE(needle);
    EXPECT_NE(css.find(needle), std::string_view::npos);
  }
}

}  // namespace
}  // namespace admin
