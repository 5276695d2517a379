/*
 * Tests the download page's parts without a network: the platform guess, the app link, the
 * download links, the finished HTML, the rate limit and the routes with their gate. The page tests
 * save settings or set the relay's state in a console fixture and then search the HTML that index
 * returns. The rate tests pass their own instants to admit, so a minute goes by without waiting.
 * Table sizes are read through Peek, since RateLimit keeps its table private.
 */
#include <gtest/gtest.h>

#include "admin/site/page.hpp"
#include "admin/site/rate.hpp"
#include "admin/site/serve.hpp"
#include "admin/testing/console_fixture.hpp"
#include "admin/testing/peek.hpp"

namespace admin::site {
namespace {

using namespace std::chrono_literals;

TEST(Platform, GuessesFromTheUserAgent) {
  struct Case {
    std::string_view ua;
    Platform want;
  };
  // The rows also fix the order of the tests: Windows wins over Macintosh, and a mobile word wins
  // over a desktop system. Lower-case "windows" matches nothing, because case counts.
  const Case cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", {"Windows", false}},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", {"macOS", false}},
      {"Mozilla/5.0 (X11; Linux x86_64)", {"Linux", false}},
      {"Mozilla/5.0 (Linux; Android 14)", {std::nullopt, true}},
      {"Windows Macintosh", {"Windows", false}},
      {"Something Mobile", {std::nullopt, true}},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", {std::nullopt, true}},
      {"windows", {std::nullopt, false}},
      {"", {std::nullopt, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ua);
    EXPECT_EQ(platform(c.ua), c.want);
  }
}

TEST(AppLink, TakesAPlainHostFromTheHostHeader) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> want;
  };
  // The rows cover both sides of each rule: 253 characters pass and 254 do not, digits after the
  // last colon are cut off, and an underscore, a bracket, a quote or a byte outside ASCII refuses
  // the whole name. The result is in lower case.
  const Case cases[] = {
      {"Room-12:8080", "mirravane://present?room=room-12"},
      {"192.168.1.20", "mirravane://present?room=192.168.1.20"},
      {"host:", "mirravane://present?room=host"},
      {"[::1]:80", std::nullopt},
      {"my_room", std::nullopt},
      {"", std::nullopt},
      {std::string(254, 'a'), std::nullopt},
      {std::string(253, 'a'), "mirravane://present?room=" + std::string(253, 'a')},
      {"a:b", std::nullopt},
      {"r\xc3\xa4um", std::nullopt},
      {"a\"><script>", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)"));
    http::Headers h;
    // A missing header is a different case from an empty one: with no value, nothing is added to
    // the list at all.
    if (c.host) {
      h.push_back({"Host", *c.host});
    }
    EXPECT_EQ(app_link(h), c.want);
  }
}

TEST(DownloadLinks, UseTheRelayBaseOrTheDownloadAddress) {
  // The outer spaces and all three slashes go, then each path adds its own ending.
  auto plain = download_links(std::nullopt, " files/apps/// ", std::nullopt);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].address, "files/apps/win/");
  EXPECT_EQ(plain[1].address, "files/apps/mac/");
  EXPECT_EQ(plain[2].address, "files/apps/linux/");
  // An address of spaces alone counts as empty, so the built-in default takes its place.
  auto blank = download_links(std::nullopt, "  ", "Linux");
  EXPECT_EQ(blank[0].address, "https://mirravane.com/download/win/");
  EXPECT_TRUE(blank[2].mine);
  // The relay's base wins over the download address. Its links end in the full system name without
  // a slash, "windows" where the other form has "win/".
  auto relayed = download_links(std::string("https://p.example"), "ignored", std::nullopt);
  EXPECT_EQ(relayed[0].address, "https://p.example/download/windows");
  EXPECT_EQ(relayed[1].address, "https://p.example/download/macos");
  EXPECT_EQ(relayed[2].address, "https://p.example/download/linux");
}

// The fixture is a base class, so the tests use its ctx, dir and relay directly.
class SiteIndex : public ::testing::Test, protected admin::testing::ConsoleFixture {
 protected:
  // Asks for the page as a browser with this User-Agent and Host would, and returns the HTML. The
  // status is checked here for every caller.
  std::string page(std::string ua, std::string host = "room-12:8080") {
    auto req = request("GET", "/", {}, {}, false);
    req.headers.push_back({"User-Agent", std::move(ua)});
    req.headers.push_back({"Host", std::move(host)});
    auto r = index(ctx, req);
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
};

TEST_F(SiteIndex, ShowsTheRoomOrTheHostName) {
  config::Config c;
  // The spaces stay in the heading, as a name is trimmed only to see whether it is blank, and the
  // angle brackets come out escaped.
  c.room_name = " <Lab> ";
  ASSERT_TRUE(c.save(dir.path()));
  EXPECT_NE(page("x").find("<h1> &lt;Lab&gt; </h1>"), std::string::npos);
  c.room_name = "   ";
  // index loads the settings on each call, so saving them is enough for the next page to change.
  ASSERT_TRUE(c.save(dir.path()));
  EXPECT_NE(page("x").find("<h1>lab-pc</h1>"), std::string::npos);
}

TEST_F(SiteIndex, UsesGatewayAddressesOnlyWhenTheyAreHttps) {
  relay.set_download_base("https://pub.example");
  relay.set_share(relay::share::Link{"https://pub.example/r/1"});
  auto https = page("(Windows NT 10.0)");
  EXPECT_NE(https.find("href=\"https://pub.example/download/windows\""), std::string::npos);
  EXPECT_NE(https.find("href=\"https://pub.example/r/1\""), std::string::npos);
  // Neither address is https now. The download base is dropped, so the links fall back to the
  // default address, and the share link is treated as unavailable.
  relay.set_download_base("javascript:alert(1)");
  relay.set_share(relay::share::Link{"http://pub.example/r/1"});
  auto other = page("(Windows NT 10.0)");
  EXPECT_EQ(other.find("javascript:"), std::string::npos);
  EXPECT_EQ(other.find("Share from this browser"), std::string::npos);
  EXPECT_NE(other.find("href=\"https://mirravane.com/download/win/\""), std::string::npos);
}

TEST_F(SiteIndex, PhonesGetTheAppLinkAndDesktopsDoNot) {
  // The default Host is "room-12:8080", and the link carries it without the port.
  EXPECT_NE(page("(iPhone) Mobile").find("href=\"mirravane://present?room=room-12\""),
            std::string::npos);
  EXPECT_EQ(page("(X11; Linux x86_64)").find("mirravane://"), std::string::npos);
  // A User-Agent with bytes outside visible ASCII counts as empty: no platform.
  auto odd = page("(Windows NT 10.0) \xc3\xa9");
  EXPECT_EQ(odd.find("class=mine"), std::string::npos);
}

TEST(RateLimit, RefusesThe121stRequestOfAWindow) {
  RateLimit rate;
  // The starting instant is arbitrary; only the differences between instants matter to admit.
  const auto t0 = base::Instant{} + 1000s;
  // Counting from 1 makes the window start at t0 + 1 ms, which the last check on this address
  // relies on.
  for (int i = 1; i <= 120; ++i) {
    ASSERT_TRUE(rate.admit("192.0.2.1", t0 + std::chrono::milliseconds(i))) << i;
  }
  EXPECT_FALSE(rate.admit("192.0.2.1", t0 + 59s));
  EXPECT_FALSE(rate.admit("::ffff:192.0.2.1", t0 + 59s));  // same client over IPv6
  // Both IPv6 addresses lie in the same /64, so they share one window, which holds two requests
  // after these lines.
  EXPECT_TRUE(rate.admit("2001:db8::1", t0 + 59s));
  EXPECT_TRUE(rate.admit("2001:db8::2", t0 + 59s));
  // Exactly 60 s after the window's start is already enough for a new one, and the two refused
  // requests before it do not extend the old one.
  EXPECT_TRUE(rate.admit("192.0.2.1", t0 + 1ms + 60s));  // a new window
  auto r = too_many_requests();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "Too many requests.");
  EXPECT_EQ(http::find_header(r.headers, "Retry-After"), "60");
}

TEST(RateLimit, PrunesOnlyAboveTenThousandAddresses) {
  RateLimit rate;
  const auto t0 = base::Instant{} + 1000s;
  auto ip = [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  for (int i = 0; i < 10'000; ++i) {
    rate.admit(ip(i), t0);
  }
  // These windows are all 60 s old, yet the table holds exactly 10,000 and pruning needs more than
  // that.
  rate.admit("192.0.2.9", t0 + 60s);
  EXPECT_EQ(admin::testing::Peek::size(rate), 10'001u);  // 10,000 before it: nothing pruned
  // Now 10,001 entries are over the mark, so the 10,000 expired ones go before this address is
  // added.
  rate.admit("192.0.2.10", t0 + 60s);
  EXPECT_EQ(admin::testing::Peek::size(rate), 2u);  // the old windows went, the two fresh ones stay
}

TEST(RateLimit, CountsIpv6ByItsSlash64) {
  RateLimit rate;
  const auto t0 = base::Instant{} + 1000s;
  for (int i = 1; i <= 120; ++i) {
    // Only the last group changes, so 120 different addresses fill a single window.
    ASSERT_TRUE(rate.admit("2001:db8:0:7::" + std::to_string(i), t0)) << i;
  }
  EXPECT_FALSE(rate.admit("2001:db8:0:7:ffff::1", t0));
  // The fourth group differs here, which makes it another /64 with a count of its own.
  EXPECT_TRUE(rate.admit("2001:db8:0:8::1", t0));
  EXPECT_EQ(admin::testing::Peek::size(rate), 2u);
}

// Old windows go from the front as time passes, and a flood of fresh
// addresses within one window forgets the oldest instead of growing.
TEST(RateLimit, ExpiresInArrivalOrderAndStaysBounded) {
  // The bound lies just above the pruning mark, so one test can reach both.
  RateLimit rate(10'003);
  const auto t0 = base::Instant{} + 1000s;
  auto ip = [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  for (int i = 0; i < 10'003; ++i) {
    // The windows start 1 ms apart, so the order of expiry is known exactly.
    rate.admit(ip(i), t0 + std::chrono::milliseconds(i));
  }
  for (int i = 0; i < 120; ++i) {
    rate.admit("192.0.2.1", t0 + 30s);  // its window restarts later than the others'
  }
  EXPECT_EQ(admin::testing::Peek::size(rate), 10'003u);  // at the bound: 10.0.0.0, the oldest, went
  EXPECT_TRUE(rate.admit(ip(0), t0 + 30s));
  // This is the 121st request from that address in its window; making room for others has not
  // reset its count.
  EXPECT_FALSE(rate.admit("192.0.2.1", t0 + 30s));
  // 60 s after the first windows began, only the four expired ones go.
  rate.admit("192.0.2.2", t0 + 60s + std::chrono::milliseconds(5));
  // The windows that began at 2, 3, 4 and 5 ms have expired, so 10,003 falls to 9,999, and the new
  // address makes it 10,000.
  EXPECT_EQ(admin::testing::Peek::size(rate), 10'000u);
  EXPECT_FALSE(rate.admit("192.0.2.1", t0 + 60s + std::chrono::milliseconds(5)));
  // This window began at t0 + 30 s, so it ends 60 s later, at t0 + 90 s.
  EXPECT_TRUE(rate.admit("192.0.2.1", t0 + 90s));
}

TEST(SiteRouter, ServesThePageTheStylesheetAndTheGate) {
  admin::testing::ConsoleFixture f;
  // A logo is given here, so the third route exists.
  auto routes = router(f.ctx, [] { return http::plain(200, "logo"); });
  for (const char* path : {"/", "/style.css", "/logo.png"}) {
    EXPECT_EQ(routes->match("GET", path).outcome, http::Router::Outcome::found) << path;
  }
  EXPECT_EQ(routes->match("GET", "/admin/").outcome, http::Router::Outcome::not_found);
  // A known path with the wrong method is told apart from an unknown path.
  EXPECT_EQ(routes->match("POST", "/").outcome, http::Router::Outcome::method_not_allowed);
  RateLimit rate;
  auto opts = options(rate, f.clock);
  http::Request req;
  req.peer = "192.0.2.1";
  for (int i = 0; i < 120; ++i) {
    // An empty result from the gate means that the request may go on.
    ASSERT_FALSE(opts.gate(req));
  }
  auto refused = opts.gate(req);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
}

}  // namespace
}  // namespace admin::site
