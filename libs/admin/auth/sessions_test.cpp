/*
 * Exercises the session store, then the redirect, cookie and CSRF helpers that rest on it. Tests
 * pass instants in by hand and replace the random source with a small lambda, so ages and tokens
 * come out the same on each run. Peek reads the stored count, which tells a session that find()
 * refuses from one that is gone.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "admin/auth/sessions.hpp"
#include "admin/testing/peek.hpp"

namespace admin::auth {
namespace {

using std::chrono::seconds;

// Distinct tokens from a counter, so tests can tell sessions apart.
base::RandomFill counter() {
  // Fills the whole buffer with one byte value, 1 on the first call and 2 on the next. The count
  // lives in the returned object, so a new counter() begins at 1 again.
  return [n = std::uint8_t{0}](std::span<std::uint8_t> out) mutable {
    std::memset(out.data(), ++n, out.size());
    return true;
  };
}

http::Headers with_cookie(const std::string& token) {
  return {{"Cookie", "__Host-rs_session=" + token}};
}

TEST(Sessions, LiveForTwelveHoursWithoutExtension) {
  base::FakeClock clock;
  Sessions sessions;
  auto s = sessions.start(clock.now(), counter()).value();
  EXPECT_EQ(s.token.size(), 64u);
  EXPECT_NE(s.token, s.session.csrf);
  auto t0 = clock.now();
  // 12 x 3600 = 43200 seconds, and the end is exclusive: age 43199 is live, age 43200 is not.
  EXPECT_TRUE(sessions.find(s.token, t0 + seconds(43199)).has_value());
  EXPECT_FALSE(sessions.find(s.token, t0 + seconds(43200)).has_value());
  EXPECT_EQ(testing::Peek::size(sessions), 1u);  // refused, not removed
  EXPECT_EQ(sessions.of_request(with_cookie(s.token), t0)->session.csrf, s.session.csrf);
  EXPECT_FALSE(sessions.of_request(with_cookie("nope"), t0).has_value());
  sessions.start(t0 + seconds(43200), counter()).value();
  EXPECT_EQ(testing::Peek::size(sessions), 1u);  // the aged one was pruned
}

TEST(Sessions, KeepAtMostSixtyFourByEvictingTheOldest) {
  base::FakeClock clock;
  Sessions sessions;
  // Puts a running count in the first bytes and zeros after it, so no two calls here give the same
  // bytes. The buffer must hold at least sizeof n bytes, as the subtraction below is unsigned.
  base::RandomFill random = [n = 0u](std::span<std::uint8_t> out) mutable {
    ++n;
    std::memcpy(out.data(), &n, sizeof n);
    std::memset(out.data() + sizeof n, 0, out.size() - sizeof n);
    return true;
  };
  std::vector<std::string> tokens;
  for (int i = 0; i < 65; ++i) {
    tokens.push_back(sessions.start(clock.now(), random).value().token);
    // Distinct start times make "oldest" unambiguous. All 65 seconds lie far inside the 12 hours,
    // so token 0 is refused because of the limit and not its age.
    clock.advance(seconds(1));
  }
  EXPECT_EQ(testing::Peek::size(sessions), 64u);
  EXPECT_FALSE(sessions.find(tokens[0], clock.now()).has_value());
  EXPECT_TRUE(sessions.find(tokens[1], clock.now()).has_value());
  EXPECT_TRUE(sessions.find(tokens[64], clock.now()).has_value());
}

TEST(Sessions, EntropyFailureAddsNothing) {
  Sessions sessions;
  auto got = sessions.start(base::Instant{}, [](std::span<std::uint8_t>) { return false; });
  EXPECT_EQ(got.error().text(), "OS random number generator failed");
  EXPECT_EQ(testing::Peek::size(sessions), 0u);
}

TEST(Sessions, StartingOneAnswersARedirectWithTheCookie) {
  Sessions sessions;
  auto r = start_session(sessions, base::Instant{}, counter()).value();
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(http::find_header(r.headers, "Location"), "/admin/");
  auto cookie = http::find_header(r.headers, "Set-Cookie");
  ASSERT_TRUE(cookie.has_value());
  // The cookie name and its equals sign take 18 characters; the token is the next 64.
  auto token = std::string(cookie->substr(18, 64));
  EXPECT_EQ(*cookie, session_cookie(token));
  EXPECT_TRUE(sessions.find(token, base::Instant{}).has_value());
}

TEST(Sessions, CookiesCarryTheFixedAttributes) {
  EXPECT_EQ(session_cookie("ab"),
            "__Host-rs_session=ab; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=43200");
  // Max-Age=0 makes the browser drop the cookie. Name and Path must match the one that was set, or
  // the old cookie would stay.
  EXPECT_EQ(clearing_cookie(),
            "__Host-rs_session=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
}

TEST(Csrf, AcceptsOnlyTheSessionsOwnToken) {
  base::FakeClock clock;
  Sessions sessions;
  // One source serves both sessions; a fresh counter() for each would repeat the same bytes and
  // make their tokens equal.
  auto random = counter();
  auto mine = sessions.start(clock.now(), random).value();
  auto other = sessions.start(clock.now(), random).value();
  struct Case {
    std::string what;
    http::Headers headers;
    std::string body;
    bool ok;
  };
  // Each failing row changes one thing from the passing row. The extra character rules out a
  // comparison that looks only at a prefix.
  const std::vector<Case> cases = {
      {"right token", with_cookie(mine.token), "csrf=" + mine.session.csrf, true},
      {"no csrf field", with_cookie(mine.token), "a=b", false},
      {"another session's token", with_cookie(mine.token), "csrf=" + other.session.csrf, false},
      {"one extra character", with_cookie(mine.token), "csrf=" + mine.session.csrf + "0", false},
      {"no session", {}, "csrf=" + mine.session.csrf, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(csrf_check(sessions, c.headers, http::parse_form(c.body), clock.now()).has_value(),
              c.ok);
  }
  auto r = forbidden();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden. Reload the admin page and try again.");
  EXPECT_EQ(http::find_header(r.headers, "Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace admin::auth
