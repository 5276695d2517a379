/*
 * Pins the shared HTML helpers and the pages before sign-in to their exact output. The expected
 * documents are written out in full, so a change of wording, attribute or spacing in the pages
 * tested has to be repeated here. Some inputs contain markup characters to show that they come out
 * as entities.
 */
#include <gtest/gtest.h>

#include "admin/pages/html.hpp"
#include "admin/pages/sign_in.hpp"

namespace admin::pages {
namespace {

// Stops right after the opening title tag, the last point the tested pages share, so each
// expectation continues with its own title.
const std::string kHead =
    "<!doctype html><html lang=en><head><meta charset=utf-8><meta name=viewport "
    "content=\"width=device-width, initial-scale=1\"><title>";

TEST(Esc, ReplacesExactlyFiveCharacters) {
  EXPECT_EQ(esc("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
  // The literal is split because a hex escape takes every hex digit after it, and the d that
  // follows is one. The two bytes form a single UTF-8 letter and must pass through untouched.
  EXPECT_EQ(esc("Raum S\xC3\xBC"
                "d 12 /;="),
            "Raum S\xC3\xBC"
            "d 12 /;=");
  EXPECT_EQ(esc(""), "");
}

TEST(Banners, OkComesFirstAndEachIsEscaped) {
  // With neither text given, not even an empty box is produced.
  EXPECT_EQ(banners(std::nullopt, std::nullopt), "");
  EXPECT_EQ(banners(std::nullopt, "<x>"), "<div class=\"banner err\">&lt;x&gt;</div>");
  EXPECT_EQ(banners("ok", "bad"),
            "<div class=\"banner ok\">ok</div><div class=\"banner err\">bad</div>");
}

TEST(Pages, AreTheExactDocuments) {
  EXPECT_EQ(frame("A&B", "/style.css", "<p>x</p>"),
            kHead +
                "A&amp;B</title><link rel=stylesheet href=/style.css></head><body><main>"
                "<p>x</p></main></body></html>");
  EXPECT_EQ(setup_elsewhere(47801),
            kHead +
                "Mirravane: not set up</title><link rel=stylesheet href=/admin/style.css></head>"
                "<body><main><h1>Mirravane isn't set up yet</h1><section><p>For security, the "
                "admin password can only be set <strong>on the room's server computer "
                "itself</strong>. On that computer, open <code>https://localhost:47801/admin/"
                "</code> in a browser.</p></section></main></body></html>");
  EXPECT_EQ(login("Wrong password.", "<Lab & Co>"),
            kHead +
                "Mirravane: sign in</title><link rel=stylesheet href=/admin/style.css></head>"
                "<body><main><h1>Mirravane admin</h1><p class=sub>&lt;Lab &amp; Co&gt;</p><div "
                "class=\"banner err\">Wrong password.</div><section><form method=post "
                "action=/admin/login><label for=pw>Admin password</label><input type=password "
                "id=pw name=password autocomplete=current-password required "
                "autofocus><button>Sign in</button></form></section></main></body></html>");
  // Without an error, no banner stands between the introduction and the form. The 10 comes from
  // auth::kMinPasswordChars, so changing that constant breaks this expectation.
  EXPECT_EQ(setup(std::nullopt),
            kHead +
                "Mirravane: set up</title><link rel=stylesheet href=/admin/style.css></head>"
                "<body><main><h1>Set up Mirravane</h1><p class=sub>Choose the admin password. "
                "You'll need it to change this room's settings from any computer.</p><section>"
                "<form method=post action=/admin/setup><label for=pw>Password <span "
                "class=hint>(at least 10 characters)</span></label><input type=password id=pw "
                "name=password autocomplete=new-password required autofocus><label "
                "for=pw2>Password again</label><input type=password id=pw2 name=confirm "
                "autocomplete=new-password required><button>Save password</button></form>"
                "</section></main></body></html>");
}

}  // namespace
}  // namespace admin::pages
