// The relay's decisions on the fake clock: refusals that quote the gateway,
// addresses of browser sessions, and the run loop before and after a session.
#include "relay/core.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/temp_dir.hpp"
#include "base/text.hpp"
#include "config/managed.hpp"
#include "relay/managed.hpp"

namespace relay::core {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::seconds;

// A text that would start a forged line of its own if printed raw.
const std::string kHostile = "x\nrelay: connected (browser sharing on)\r\x1b[2K";

// kHostile as a JSON string's content.
std::string json_text() { return R"(x\nrelay: connected (browser sharing on)\r\u001b[2K)"; }

// A text that decodes after all fails the test but still gives back an empty Error, because
// calling error() on a result that holds a value is undefined.
Error decode_error(const std::string& text) {
  auto got = decode(text);
  EXPECT_FALSE(got) << text;
  return got ? Error{} : got.error();
}

// Each case draws a refusal that carries kHostile, and the phase made from it must show that text
// in escaped form. Without control characters it can neither start a new line nor send an escape
// sequence to a terminal.
TEST(RelayCore, EveryRefusalQuotesTheGatewaysText) {
  // The quotes are taken off and just the first 20 characters compared below, so a refusal may
  // shorten the text or put its own words around it.
  const std::string q = base::quote(kHostile);
  const std::string inner = q.substr(1, q.size() - 2);
  struct Case {
    std::string name;
    std::function<Error()> refuse;
  };
  // Declared before the cases, whose lambdas refer to it and run only in the loop below.
  base::testing::TempDir dir;
  const std::vector<Case> cases = {
      {"unknown authentication state",
       [&] {
         return decode_error(R"({"v":1,"type":"auth_result","state":")" + json_text() + R"("})");
       }},
      {"unknown enrollment state",
       [&] {
         return decode_error(R"({"v":1,"type":"enroll_result","state":")" + json_text() + R"("})");
       }},
      {"a text where a flag belongs",
       [&] {
         return decode_error(R"({"v":1,"type":"sharing","sharing":")" + json_text() + R"("})");
       }},
      {"not a challenge",
       [&] {
         // This text decodes; the refusal comes from nonce_of(), which quotes the debug form of a
         // message that isn't a challenge.
         return nonce_of(decode(R"({"v":1,"type":"session_start","session_id":")" + json_text() +
                                R"(","client_ip":"1.2.3.4"})"))
             .error();
       }},
      {"not the answer to auth",
       [&] {
         return auth_answer_of(decode(R"({"v":1,"type":"signal","session_id":"s","payload":")" +
                                      json_text() + R"("})"))
             .error();
       }},
      {"the gateway's reason for closing",
       [&] {
         // The code has to be other than 0, since ended() leaves the reason out when there is no
         // code.
         return ended(Connection::Ended{true, 4000, kHostile});
       }},
      {"a background of another type",
       [&] {
         // The saved state names the same background "AB" that is then delivered, and kHostile
         // goes in as its type, so the refusal has to quote the type.
         config::managed::Managed m;
         m.background = "AB";
         EXPECT_TRUE(m.save(dir.path()));
         return managed::apply_background(dir.path(), "AB", kHostile, "").error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = c.refuse();
    const std::string status = describe(phase::Unreachable{e.text()});
    EXPECT_FALSE(base::has_control(status)) << status;
    EXPECT_NE(status.find(inner.substr(0, 20)), std::string::npos) << status;
  }
}

TEST(RelayCore, AHugeRefusedTextIsCut) {
  const auto e =
      decode_error(R"({"v":1,"type":"enroll_result","state":")" + std::string(5000, 'y') + "\"}");
  // The 200 characters kept and the ellipsis, three bytes in UTF-8, make 203, which leaves 56
  // bytes for the error's fixed words. The ellipsis at the very end shows that nothing follows the
  // cut.
  EXPECT_LT(e.text().size(), 260u);
  EXPECT_TRUE(e.text().ends_with("…"));
}

TEST(RelayCore, TheWholeClientIpTextIsTheAddress) {
  const ip::address any = ip::address_v4::any();
  struct Case {
    std::string text;
    ip::address want;
  };
  // The two texts with a NUL give their length, 12 and 8 bytes, as a plain literal would end at
  // the NUL and pass as 1.2.3.4. The IPv4-mapped address stays an IPv6 address, and a space or a
  // missing part refuses the whole text.
  const std::vector<Case> cases = {
      {"10.1.2.3", ip::make_address("10.1.2.3")},
      {"2001:db8::7", ip::make_address("2001:db8::7")},
      {"::ffff:10.0.0.1", ip::make_address("::ffff:10.0.0.1")},
      {std::string("1.2.3.4\0junk", 12), any},
      {std::string("1.2.3.4\0", 8), any},
      {"fe80::1%lo", any},
      {"fe80::1%1", any},
      {" 1.2.3.4", any},
      {"1.2.3.4 ", any},
      {"1.2.3", any},
      {"", any},
      {"bad", any},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::quote(c.text));
    EXPECT_EQ(client_address(c.text), c.want);
  }
}

TEST(RelayCore, MediaGoesToAnIpv4AddressBesideTheGatewayRoute) {
  // eth0 lists its IPv4 address between two IPv6 ones, so the search has to work whichever comes
  // first. wg0 has only IPv6, which must give none and not the address of another interface.
  const std::vector<InterfaceAddress> all = {
      {"lo", ip::make_address("127.0.0.1")},   {"lo", ip::make_address("::1")},
      {"eth0", ip::make_address("fd00::2")},   {"eth0", ip::make_address("192.0.2.2")},
      {"wg0", ip::make_address("fd01::9")},    {"eth1", ip::make_address("198.51.100.4")},
      {"eth0", ip::make_address("fe80::fc:1")}};
  struct Case {
    std::string local;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"192.0.2.2", "192.0.2.2"},  // IPv4 stays as it is
      {"10.9.9.9", "10.9.9.9"},    // even one no interface lists
      {"::1", "127.0.0.1"},          {"fd00::2", "192.0.2.2"}, {"fe80::fc:1%2", "192.0.2.2"},
      {"fd01::9", std::nullopt},      // the interface has no IPv4 address
      {"2001:db8::1", std::nullopt},  // no interface carries it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    const auto got = media_address(ip::make_address(c.local), all);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, ip::make_address(*c.want));
    } else {
      EXPECT_FALSE(got);
    }
  }
}

Settings settings(std::string server, std::string code, bool enabled) {
  Settings s;
  s.server = std::move(server);
  s.enroll_code = std::move(code);
  s.enabled = enabled;
  return s;
}

// Each case is built so that one test in plan() decides. The refused addresses, for example, come
// with both a code and an identity, so neither of these can be the reason for the stop.
TEST(RelayCore, ThePassDecidesBeforeAnyConnection) {
  const Settings ok = settings("https://gw.example", "CODE", true);
  struct Case {
    std::string name;
    Settings settings;
    std::optional<Settings> stopped;
    bool forgotten = false;
    bool identity = false;
    Phase shown;
    Pass want;
  };
  // The last case holds the order in plan(): with the empty server tested before the stop, it
  // would give Stop with NotConfigured instead of Wait. The forgotten one has equal settings on
  // both sides and still makes an attempt.
  const std::vector<Case> cases = {
      {"not configured",
       settings("", "CODE", true),
       {},
       false,
       false,
       phase::Connecting{},
       pass::Stop{phase::NotConfigured{}}},
      {"turned off",
       settings("https://gw.example", "CODE", false),
       {},
       false,
       true,
       phase::Connected{},
       pass::Stop{phase::TurnedOff{}}},
      {"refused scheme",
       settings("ftp://gw.example", "CODE", true),
       {},
       false,
       true,
       phase::Connecting{},
       pass::Stop{phase::Unreachable{Error{Error::Kind::AddressScheme, {}}.text()}}},
      {"refused form",
       settings("https://gw.example/path", "CODE", true),
       {},
       false,
       true,
       phase::Connecting{},
       pass::Stop{phase::Unreachable{Error{Error::Kind::AddressForm, {}}.text()}}},
      {"needs the code",
       settings("https://gw.example", "", true),
       {},
       false,
       false,
       phase::Connecting{},
       pass::Stop{phase::NeedsCode{}}},
      {"rejected stays",
       settings("https://gw.example", "", true),
       {},
       false,
       false,
       phase::Rejected{},
       pass::Stop{}},
      {"code changed stays",
       settings("https://gw.example", "", true),
       {},
       false,
       false,
       phase::CodeChanged{},
       pass::Stop{}},
      {"removed stays",
       settings("https://gw.example", "", true),
       {},
       false,
       false,
       phase::Removed{},
       pass::Stop{}},
      {"identity without code",
       settings("https://gw.example", "", true),
       {},
       false,
       true,
       phase::NotConfigured{},
       pass::Attempt{phase::Connecting{}}},
      {"code without identity",
       ok,
       {},
       false,
       false,
       phase::NeedsCode{},
       pass::Attempt{phase::Connecting{}}},
      {"a retry keeps the failure", ok, {}, false, false, phase::Unreachable{"x"}, pass::Attempt{}},
      {"pending keeps showing", ok, {}, false, false, phase::AwaitingApproval{}, pass::Attempt{}},
      {"stopped and unchanged", ok, ok, false, false, phase::AwaitingApproval{}, pass::Wait{}},
      {"stopped, policy aside", ok,
       [&] {
         // Only the policy is set on the remembered copy, and Wait is expected: a difference there
         // must not restart a stopped relay.
         Settings s = ok;
         s.policy.gateway_enabled = true;
         return s;
       }(),
       false, false, phase::Rejected{}, pass::Wait{}},
      {"stopped but forgotten", ok, ok, true, false, phase::AwaitingApproval{}, pass::Attempt{}},
      {"stopped, code changed", ok, settings("https://gw.example", "OLD", true), false, false,
       phase::WrongCode{}, pass::Attempt{phase::Connecting{}}},
      {"stopped unconfigured stays stopped", settings("", "", false), settings("", "", false),
       false, false, phase::NotConfigured{}, pass::Wait{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pass got =
        plan(PassInput{c.settings, c.forgotten, c.stopped, false, c.identity, c.shown});
    // The kinds must agree first, and the assertion ends the test if they don't, since std::get
    // below would throw on another kind. Wait has no phase to compare.
    ASSERT_EQ(got.index(), c.want.index());
    if (const auto* s = std::get_if<pass::Stop>(&got)) {
      EXPECT_EQ(s->phase, std::get<pass::Stop>(c.want).phase);
    } else if (const auto* a = std::get_if<pass::Attempt>(&got)) {
      EXPECT_EQ(a->phase, std::get<pass::Attempt>(c.want).phase);
    }
  }
}

TEST(RelayCore, HttpPassesTheCheckOnlyWhenAllowed) {
  const Settings s = settings("http://gw.example", "CODE", true);
  const Phase shown = phase::NotConfigured{};
  const std::optional<Settings> none;
  // The two calls differ only in allow_http, the fourth value. The identity is there, so the
  // address alone decides.
  EXPECT_TRUE(
      std::holds_alternative<pass::Stop>(plan(PassInput{s, false, none, false, true, shown})));
  EXPECT_TRUE(
      std::holds_alternative<pass::Attempt>(plan(PassInput{s, false, none, true, true, shown})));
}

TEST(RelayCore, AfterASessionTheLoopBacksOffOnTheClock) {
  base::FakeClock clock;
  Timing t;
  // The back-off keeps a reference to t, so t has to be declared first and live as long.
  Backoff backoff(t);
  const base::Instant start = clock.now();
  // r = 0 picks the lowest wait, half the back-off. As that goes 1, 2, 4 s, the first three
  // failures wait 0.5, 1 and 2 s, the third being a session lost after 59 s. The clock stands
  // still between call and check, so the differences are exact.
  const std::optional<std::uint16_t> low = 0;

  // An authentication nobody answered is a failure like any other.
  clock.advance(t.answer);
  After a = after_session(std::unexpected(Error{Error::Kind::NoAnswer, {}}), start, clock.now(), t,
                          backoff, low);
  EXPECT_EQ(a.phase, Phase(phase::Unreachable{"no answer to the authentication"}));
  EXPECT_FALSE(a.log) << "the phase says it";
  EXPECT_FALSE(a.stopped);
  ASSERT_TRUE(a.resume);
  EXPECT_EQ(*a.resume - clock.now(), std::chrono::milliseconds(500));
  a = after_session(std::unexpected(Error{Error::Kind::NoAnswer, {}}), start, clock.now(), t,
                    backoff, low);
  EXPECT_EQ(*a.resume - clock.now(), seconds(1));

  // Lost after a short session backs off further; after a long one it starts
  // over. The phase's text is fixed; the log line says why.
  const outcome::Lost lost{Error{Error::Kind::Connection, "Connection reset by peer"}};
  const base::Instant second = clock.now();
  clock.advance(seconds(59));
  a = after_session(lost, second, clock.now(), t, backoff, low);
  EXPECT_EQ(a.log, "connection lost: Connection reset by peer");
  EXPECT_EQ(a.phase, Phase(phase::Unreachable{"connection lost; reconnecting"}));
  EXPECT_EQ(*a.resume - clock.now(), seconds(2));
  const base::Instant third = clock.now();
  // Exactly 60 s counts as long: the back-off returns to 1 s, and the wait is drawn from 1 to 10
  // s, at the top because r is 65535. The next failure waits 500 ms, which shows the reset.
  clock.advance(seconds(60));
  a = after_session(lost, third, clock.now(), t, backoff, 65535);
  EXPECT_EQ(*a.resume - clock.now(), seconds(10));
  a = after_session(std::unexpected(Error{Error::Kind::NoChallenge, {}}), clock.now(), clock.now(),
                    t, backoff, low);
  EXPECT_EQ(*a.resume - clock.now(), std::chrono::milliseconds(500));
  // A clock that reads earlier than the start counts as a short session.
  a = after_session(lost, clock.now() + seconds(100), clock.now(), t, backoff, low);
  EXPECT_EQ(*a.resume - clock.now(), seconds(1));

  // Stop and Again start the back-off over; only Stop remembers the settings.
  a = after_session(outcome::Stop{phase::Rejected{}}, clock.now(), clock.now(), t, backoff, low);
  EXPECT_FALSE(a.log);
  EXPECT_EQ(a.phase, Phase(phase::Rejected{}));
  EXPECT_TRUE(a.stopped);
  EXPECT_FALSE(a.resume);
  a = after_session(outcome::Again{}, clock.now(), clock.now(), t, backoff, low);
  EXPECT_FALSE(a.phase);
  EXPECT_FALSE(a.stopped);
  EXPECT_FALSE(a.resume);
  // Had Stop and Again left the back-off at its 4 s, this wait would be 2 s.
  a = after_session(std::unexpected(Error{Error::Kind::NoChallenge, {}}), clock.now(), clock.now(),
                    t, backoff, low);
  EXPECT_EQ(*a.resume - clock.now(), std::chrono::milliseconds(500));
}

TEST(RelayCore, KeepAliveTicksEachPeriodAndLosesOnlyAfterSilence) {
  base::FakeClock clock;
  KeepAlive k(clock.now(), seconds(30), seconds(90));
  const auto due = [&] { return clock.now() >= k.next_tick(); };
  EXPECT_FALSE(due());
  clock.advance(seconds(29));
  EXPECT_FALSE(due());
  clock.advance(seconds(1));
  ASSERT_TRUE(due());
  EXPECT_TRUE(k.tick(clock.now()));
  EXPECT_EQ(k.next_tick() - clock.now(), seconds(30));

  // A busy loop gets its late ticks one after another, then waits again.
  clock.advance(seconds(65));
  k.heard(clock.now());
  EXPECT_TRUE(k.tick(clock.now()));
  EXPECT_TRUE(due());
  EXPECT_TRUE(k.tick(clock.now()));
  EXPECT_FALSE(due());

  // Silence up to the limit is fine, past it the connection is lost; any
  // message heard starts the silence over.
  KeepAlive q(clock.now(), seconds(30), seconds(90));
  // The third tick finds 90 s of silence, just the limit, and passes. The fourth would find 120 s,
  // but heard() comes before it.
  for (int i = 0; i < 3; ++i) {
    clock.advance(seconds(30));
    EXPECT_TRUE(q.tick(clock.now())) << i;
  }
  clock.advance(seconds(30));
  q.heard(clock.now());
  EXPECT_TRUE(q.tick(clock.now()));
  clock.advance(seconds(90));
  EXPECT_TRUE(q.tick(clock.now()));
  // tick() doesn't ask whether a tick is due, so it can be called here just to probe the limit.
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(q.tick(clock.now()));
}

}  // namespace
}  // namespace relay::core
