/*
 * Drives the console's setup, login, logout, password and index handlers through a
 * testing::Console, which brings a data directory, a clock, sessions, a throttle and a log of
 * records. Every test builds its own console, so no password, session or record carries over from
 * one test to the next. A test posts a form, checks status, redirect and cookie, and then often
 * looks behind the response at the stored hash, the session count and the records. Refusals are
 * checked the same way, because a 403 that still changed something would be a failure.
 */
#include "admin/console/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "admin/auth/password.hpp"
#include "admin/pages/sign_in.hpp"
#include "admin/testing/console.hpp"
#include "admin/testing/peek.hpp"

namespace admin::console {
namespace {

using testing::form_post;
using testing::request;

// A missing header reads as "", so a wrong response fails the comparison instead of dereferencing
// an empty optional.
std::string location(const http::Response& r) {
  return std::string(http::find_header(r.headers, "Location").value_or(""));
}
// "" means that no cookie was set, which the refusal tests take as proof that nobody was signed
// in.
std::string cookie_of(const http::Response& r) {
  return std::string(http::find_header(r.headers, "Set-Cookie").value_or(""));
}
bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(Setup, RefusedFromAnotherComputerOrAnotherOrigin) {
  // The password has ten characters, the minimum, and is confirmed correctly, so only the address
  // or the headers can cause the three refusals.
  testing::Console console;
  auto remote = console.run(
      setup, form_post("/admin/setup", "password=0123456789&confirm=0123456789", {}, "192.0.2.7"));
  EXPECT_EQ(remote.status, 403);
  EXPECT_TRUE(contains(remote.body, "https://localhost:47801/admin/"));
  auto foreign = console.run(
      setup, form_post("/admin/setup", "password=0123456789&confirm=0123456789",
                       {{"Host", "localhost:47801"}, {"Origin", "https://evil.example"}}));
  EXPECT_EQ(foreign.status, 403);
  // An Origin of "null" is not enough by itself: "same-site" also covers other ports and sibling
  // hosts, so it must be refused like a foreign site.
  auto cross_site =
      console.run(setup, form_post("/admin/setup", "password=0123456789&confirm=0123456789",
                                   {{"Origin", "null"}, {"Sec-Fetch-Site", "same-site"}}));
  EXPECT_EQ(cross_site.status, 403);
  // Checked after all three attempts: none of them may have written the password file.
  EXPECT_FALSE(std::filesystem::exists(console.dir() / "admin.json"));
}

TEST(Setup, StoresThePasswordOnceAndSignsIn) {
  testing::Console console;
  const http::Headers origin = {{"Host", "localhost:47801"},
                                {"Origin", "https://localhost:47801"},
                                {"Sec-Fetch-Site", "same-origin"}};
  // Nine characters, one below the minimum. The headers are those of the console's own page, so
  // the request gets as far as the length check.
  auto short_pw =
      console.run(setup, form_post("/admin/setup", "password=123456789&confirm=123456789", origin));
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_TRUE(contains(short_pw.body, "The password must be at least 10 characters."));

  auto old = console.sign_in();  // from before the password file was reset
  // In a form body "+" stands for a space, so the stored password is "correct horse", which is
  // what verify_password is given below.
  auto ok = console.run(
      setup, form_post("/admin/setup", "password=correct+horse&confirm=correct+horse", origin));
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(location(ok), "/admin/?m=welcome");
  EXPECT_TRUE(cookie_of(ok).starts_with("__Host-rs_session="));
  // One session, and the old cookie no longer finds its own: setup has dropped the earlier session
  // and opened a new one. Without this, a password reset would leave old browsers signed in.
  EXPECT_EQ(testing::Peek::size(console.state().sessions), 1u);
  EXPECT_FALSE(console.state().sessions.of_request({old.cookie}, console.clock().now()));
  auto hash = auth::stored_hash(console.dir());
  // ASSERT rather than EXPECT, since the next check dereferences the hash.
  ASSERT_TRUE(hash);
  EXPECT_TRUE(auth::verify_password(*hash, "correct horse"));
  struct stat st {};
  ASSERT_EQ(::stat((console.dir() / "admin.json").c_str(), &st), 0);
  // The mask keeps the permission bits alone. Owner read and write is the only access the password
  // file may grant.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto recs = console.records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().find("event")->text(), "admin_password_set");
  EXPECT_EQ(recs.back().find("ip")->text(), "127.0.0.1");

  // With a password in place setup only redirects. The missing "?m=welcome" and the unchanged hash
  // show that the second password was not taken.
  auto again =
      console.run(setup, form_post("/admin/setup", "password=other+pass+1&confirm=other+pass+1"));
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(location(again), "/admin/");
  EXPECT_EQ(auth::stored_hash(console.dir()), hash);
  // From another computer the answer is the same page as before setup.
  const auto records = console.records().size();
  auto remote = console.run(
      setup,
      form_post("/admin/setup", "password=other+pass+1&confirm=other+pass+1", {}, "192.0.2.7"));
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.body, pages::setup_elsewhere(47801));
  EXPECT_EQ(http::find_header(remote.headers, "Set-Cookie"), std::nullopt);
  EXPECT_EQ(auth::stored_hash(console.dir()), hash);
  EXPECT_EQ(console.records().size(), records);
}

TEST(Login, AnswersEachOutcome) {
  testing::Console console;
  // With no password stored there is nothing to check against, so login sends the browser back to
  // "/admin/" instead of answering 401, and writes no record.
  auto before = console.run(login, form_post("/admin/login", "password=whatever"));
  EXPECT_EQ(before.status, 303);
  EXPECT_TRUE(console.records().empty());

  console.store_password("right password");
  // The spaces and angle brackets are deliberate: the heading must keep the name as configured and
  // escape it for HTML.
  base::testing::write_text(console.dir() / "config.json", R"({"room_name": " <Lab> "})");
  // Unlike setup, sign-in is open to other computers: this address gets 401 for the wrong
  // password, not 403.
  auto wrong = console.run(login, form_post("/admin/login", "password=wrong", {}, "192.0.2.9"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(contains(wrong.body, "<p class=sub> &lt;Lab&gt; </p>"));
  EXPECT_TRUE(contains(wrong.body, "Wrong password."));

  auto right = console.run(login, form_post("/admin/login", "password=right+password"));
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(location(right), "/admin/");
  // 43200 seconds are 12 hours.
  EXPECT_TRUE(
      contains(cookie_of(right), "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=43200"));
  EXPECT_EQ(console.records().back().find("event")->text(), "admin_signed_in");
}

TEST(Login, RefusedFromAnotherOrigin) {
  testing::Console console;
  console.store_password("right password");
  // The password sent is the right one, so only the headers can cause a refusal. The second entry
  // differs from the console's own origin in nothing but the port.
  const std::vector<http::Headers> foreign = {
      {{"Host", "localhost:47801"}, {"Origin", "https://evil.example"}},
      {{"Host", "localhost:47801"}, {"Origin", "https://localhost:47802"}},
      {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}},
  };
  for (const auto& headers : foreign) {
    // Names the failing case by its last header, for example "cross-site" for the third.
    SCOPED_TRACE(headers.back().value);
    auto r = console.run(login, form_post("/admin/login", "password=right+password", headers));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden. Reload the admin page and try again.");
    EXPECT_TRUE(cookie_of(r).empty());
  }
  EXPECT_TRUE(console.records().empty());
  auto own = console.run(login, form_post("/admin/login", "password=right+password",
                                          {{"Host", "localhost:47801"},
                                           {"Origin", "https://localhost:47801"},
                                           {"Sec-Fetch-Site", "same-origin"}}));
  EXPECT_EQ(own.status, 303);
}

// A browser posts our own forms with Origin "null" (the pages send no
// referrer) and Sec-Fetch-Site "same-origin"; an opaque origin says "null"
// without that.
TEST(OwnOrigin, SetupAndSignInTakeOnlyTheConsolesOwnPages) {
  // The Host header is what Origin is compared with, so most cases carry it and one leaves it out
  // on purpose.
  const http::Header host = {"Host", "localhost:47801"};
  struct Case {
    const char* name;
    http::Headers headers;
    bool own;
  };
  // The rules the table pins down: scheme, host and port must all match, the host regardless of
  // letter case; a "cross-site" mark overrules a matching Origin; an Origin without a Host is
  // refused; and a request with none of these headers, as a command-line client sends it, is
  // accepted.
  const Case cases[] = {
      {"null alone", {host, {"Origin", "null"}}, false},
      {"null, fetched by the user", {host, {"Origin", "null"}, {"Sec-Fetch-Site", "none"}}, false},
      {"null, same site", {host, {"Origin", "null"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"another port", {host, {"Origin", "https://localhost:47802"}}, false},
      {"plain http", {host, {"Origin", "http://localhost:47801"}}, false},
      {"no Host to compare", {{"Origin", "https://localhost:47801"}}, false},
      {"own, but cross-site",
       {host, {"Origin", "https://localhost:47801"}, {"Sec-Fetch-Site", "cross-site"}},
       false},
      {"own page, no referrer",
       {host, {"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}},
       true},
      {"own origin", {host, {"Origin", "https://LocalHost:47801"}}, true},
      {"no browser", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setup needs a console without a password, since otherwise it would answer 303 merely because
    // setup is done. Login needs one with a password, hence the second console.
    testing::Console fresh;
    auto set = fresh.run(
        setup, form_post("/admin/setup", "password=0123456789&confirm=0123456789", c.headers));
    EXPECT_EQ(set.status, c.own ? 303 : 403);
    EXPECT_EQ(auth::stored_hash(fresh.dir()).has_value(), c.own);

    testing::Console console;
    console.store_password("right password");
    auto in = console.run(login, form_post("/admin/login", "password=right+password", c.headers));
    EXPECT_EQ(in.status, c.own ? 303 : 403);
    EXPECT_EQ(cookie_of(in).empty(), !c.own);
    // An accepted sign-in writes exactly one record and a refused one writes none.
    EXPECT_EQ(console.records().size(), c.own ? 1u : 0u);
  }
}

TEST(Logout, NeedsTheSessionsTokenAndClearsTheCookie) {
  testing::Console console;
  auto s = console.sign_in();
  // The cookie is valid and only the token is wrong, so the 403 comes from the token check, and
  // the session must survive it.
  auto stale = console.run(logout, form_post("/admin/logout", "csrf=nope", {s.cookie}));
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(stale.body, "Forbidden. Reload the admin page and try again.");
  EXPECT_EQ(testing::Peek::size(console.state().sessions), 1u);

  auto ok = console.run(logout, form_post("/admin/logout", "csrf=" + s.csrf, {s.cookie}));
  EXPECT_EQ(ok.status, 303);
  // An empty value with Max-Age=0 makes the browser delete the cookie. Path=/ and Secure must
  // still be there, because browsers reject a "__Host-" cookie without them and would keep the old
  // one.
  EXPECT_EQ(cookie_of(ok),
            "__Host-rs_session=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(testing::Peek::size(console.state().sessions), 0u);
  EXPECT_EQ(console.records().back().find("event")->text(), "admin_signed_out");
}

TEST(PasswordChange, ChecksTheCurrentPasswordFirst) {
  testing::Console console;
  console.store_password("right password");
  auto s = console.sign_in();
  // Adds the token and cookie of session s, so the cases below differ only in the password fields.
  auto post = [&](std::string body) {
    return console.run(password,
                       form_post("/admin/password", "csrf=" + s.csrf + "&" + body, {s.cookie}));
  };
  // Two things are wrong here, the current password and the length of the new one. Only the first
  // may be named, which proves the order of the checks.
  auto wrong = post("current=wrong&password=short&confirm=short");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(contains(wrong.body, "Password not changed: Wrong password."));
  // A wrong current password counts in the throttle, so this form can't be used to guess without
  // limit.
  EXPECT_TRUE(testing::Peek::size(console.state().throttle) == 1u);

  // The confirmation differs in its last digit only.
  auto mismatch = post("current=right+password&password=0123456789&confirm=0123456780");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_TRUE(contains(mismatch.body, "banner err\">The two passwords don&#39;t match."));

  // Three sessions are now open: s, other and one that is not kept. After the change a single one
  // may remain, and it must not be other.
  auto other = console.sign_in();
  console.sign_in();
  auto ok = post("current=right+password&password=new+password&confirm=new+password");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(location(ok), "/admin/?m=pw");
  EXPECT_EQ(testing::Peek::size(console.state().sessions), 1u);
  EXPECT_FALSE(console.state().sessions.of_request({other.cookie}, console.clock().now()));
  EXPECT_TRUE(auth::verify_password(*auth::stored_hash(console.dir()), "new password"));
  EXPECT_EQ(console.records().back().find("event")->text(), "admin_password_changed");
}

TEST(Index, ShowsSetupSignInOrTheDashboard) {
  testing::Console console;
  EXPECT_TRUE(
      contains(console.run(index, request("GET", "/admin/")).body, "<title>Mirravane: set up"));
  // Before setup another computer gets a page without the form, matching setup's own refusal of
  // remote clients.
  EXPECT_TRUE(contains(console.run(index, request("GET", "/admin/", {}, {}, "192.0.2.7")).body,
                       "<title>Mirravane: not set up"));
  console.store_password("right password");
  EXPECT_TRUE(
      contains(console.run(index, request("GET", "/admin/")).body, "<title>Mirravane: sign in"));
  auto s = console.sign_in();
  // "m" selects the banner, while the unknown "x" is ignored.
  auto page = console.run(index, request("GET", "/admin/?m=welcome&x=1", {s.cookie}));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(
      page.body, "<div class=\"banner ok\">Admin password saved. You&#39;re signed in.</div>"));
  // The dashboard's forms need the session's token, or every post from the page would be refused.
  EXPECT_TRUE(contains(page.body, s.csrf));
  // A repeated "m" is a bad request even though both values are known ones.
  EXPECT_EQ(console.run(index, request("GET", "/admin/?m=pw&m=bg", {s.cookie})).status, 400);
}

}  // namespace
}  // namespace admin::console
