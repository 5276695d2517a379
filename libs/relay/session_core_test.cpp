// One gateway session driven directly on the fake clock: the challenge, the
// signed proof, the wait for the answer and the connected loop.
#include "relay/session_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/text.hpp"
#include "base/version.hpp"

namespace relay::core {
namespace {

namespace ip = boost::asio::ip;
namespace gw = protocol::gateway;
namespace tg = protocol::gateway::to_gateway;
using std::chrono::seconds;

// Both the identity and a wake-up's settings name this server. A wake-up that names another one
// closes a connected session.
const std::string kServer = "https://gw.example";
const std::string kVersion(base::kVersion);
// The status of a Harness whose reports were left at their defaults: idle, with neither a view nor
// a health, so both keys are missing from the text.
const std::string kStatus =
    R"(send {"v":1,"type":"status","state":"idle","version":")" + kVersion + R"("})";
// The reports read for a status: the first marks both, one after group
// settings or a background neither.
const std::string kFirstRead = "read reports, mark presence, mark health";
const std::string kRead = "read reports";

// One line per output, so a test reads as the list of what the core asked for.
std::string show(const Output& o) {
  // std::visit needs an overload for each alternative, so a new Output type does not compile here
  // until it is given a line of its own.
  struct Text {
    std::string operator()(const out::Send& s) const { return "send " + gw::encode(s.message); }
    std::string operator()(const out::LoadKey&) const { return "load key"; }
    std::string operator()(const out::Sign& s) const {
      // The signed message is raw bytes with a zero byte inside, so the string is built from the
      // iterator pair, which does not stop at that zero. Expected lines pass their bytes through
      // the same base::quote.
      return "sign " + base::quote(std::string(s.message.begin(), s.message.end()));
    }
    std::string operator()(const out::SaveIdentity& s) const {
      return "save " + identity_text(s.identity);
    }
    std::string operator()(const out::DropIdentity&) const { return "drop identity"; }
    std::string operator()(const out::ShowPhase& p) const { return "phase " + describe(p.phase); }
    std::string operator()(const out::Sharing& s) const {
      return s.on ? "sharing on" : "sharing off";
    }
    std::string operator()(const out::Log& l) const { return "log " + l.line; }
    std::string operator()(const out::ApplyManaged& m) const {
      // The settings and the background reference are left out of the line, so a comparison of
      // lines checks the revision and the group alone.
      return "apply managed " + std::to_string(m.revision) + " " + m.group;
    }
    std::string operator()(const out::StoreBackground& b) const {
      // The data is left out too; the line proves which background was handed over, not its
      // content.
      return "store background " + b.sha256 + "." + b.ext;
    }
    std::string operator()(const out::StartBrowser& b) const {
      return "start browser " + b.session_id;
    }
    std::string operator()(const out::RunBrowser& b) const {
      return "run browser " + b.session_id + " " + b.client.to_string() + " " + b.media.to_string();
    }
    std::string operator()(const out::SignalBrowser& b) const {
      return "signal browser " + b.session_id + " " + b.payload;
    }
    std::string operator()(const out::DropBrowser& b) const {
      // The suffix tells the two drops apart: a bare drop when the gateway ends a session, "if
      // ended" when the session reports its own end.
      return "drop browser " + b.session_id + (b.only_if_ended ? " if ended" : "");
    }
    std::string operator()(const out::ReadReports& r) const {
      return std::string("read reports") + (r.mark_presence ? ", mark presence" : "") +
             (r.mark_health ? ", mark health" : "");
    }
    std::string operator()(const out::ReadSettings&) const { return "read settings"; }
    std::string operator()(const out::Close&) const { return "close"; }
    std::string operator()(const out::Done& d) const {
      // A result has two levels. An Error prints as "done: text", while an outcome prints as
      // "done: lost: ...", "done: again" or "done: stop, ...". Expected lines depend on that
      // difference: the same bad message is a plain error before the connected loop and a lost
      // connection within it.
      if (!d.result) {
        return "done: " + d.result.error().text();
      }
      if (const auto* lost = std::get_if<outcome::Lost>(&*d.result)) {
        return "done: lost: " + lost->why.text();
      }
      if (std::holds_alternative<outcome::Again>(*d.result)) {
        return "done: again";
      }
      // Stop is what remains after Lost and Again; std::get throws if the outcome is anything
      // else, which fails the test.
      return "done: stop, " + describe(std::get<outcome::Stop>(*d.result).phase);
    }
  };
  return std::visit(Text{}, o);
}

using Lines = std::vector<std::string>;

// Appends the parts with nothing between them. The zero byte comes from the caller as {"\0", 1},
// because a view made from the bare literal would end at the zero and be empty.
std::string nul_joined(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) {
    s += p;
  }
  return s;
}

// Plays the driver for one session: each helper feeds one input at the fake clock's instant and
// returns the outputs as lines. Reads of the reports are answered on the spot; other awaited
// results are left for the test to feed, and until it does, any news ends the session as out of
// turn.
struct Harness {
  base::FakeClock clock;
  // The session keeps a reference to this object, so it is declared before the session and
  // destroyed after it.
  Timing timing;
  // Optional because the session can be neither copied nor moved and needs a finished Start: the
  // constructor fills that first, then builds the session in place.
  std::optional<Session> session;
  // What the room's watches hold with what the stored group settings report,
  // and the changes not yet marked seen.
  Reports published;
  // publish() adds to this set and a read that marks a report removes it, so what is left are the
  // changes whose notice is still owed to the session.
  std::set<Report> unseen;
  bool answer_reads = true;  // answer ReadReports at once, as the driver does

  // Opens a session; `identity` authenticates, none enrolls.
  explicit Harness(bool identity,
                   std::optional<ip::address> media = ip::make_address("192.0.2.2")) {
    Start s;
    s.server = kServer;
    if (identity) {
      s.identity = Identity{kServer, "room-9", "https://pub"};
    }
    // The two empty strings at the end are the public key and the signature. The enrollment test
    // expects them filled with the hex of the fed key and with the fed signature.
    s.enroll = tg::Enroll{"CODE", "Room", "host", "linux", kVersion, "", ""};
    // An IPv6 address on purpose: media then depends on media_ip alone, and the refusal without
    // one quotes this address in its log line.
    s.local_ip = ip::make_address("fd00::2");
    s.media_ip = media;
    // The limit for the challenge counts from this instant, so advancing the clock by
    // timing.challenge from here reaches it exactly.
    session.emplace(timing, std::move(s), clock.now());
  }
  Session& core() { return *session; }

  // One input, and what came out.
  Lines feed(Input input) {
    // The input is taken by value, so a caller may pass a const sample and use it again. Draining
    // right after keeps the rule that the outputs are emptied before the next input.
    session->handle_input(std::move(input), clock.now());
    return drain();
  }

  // Answers reads of the reports the way the driver does.
  Lines drain() {
    Lines got;
    // The answer to a read is fed inside the loop, so the status it leads to is polled by a later
    // round and lands in the same list. That is why one feed() can return both the read and the
    // status.
    while (auto o = session->poll_output()) {
      got.push_back(show(*o));
      // Shown first, answered second: the line for the read stands before whatever the answer
      // brings out.
      if (const auto* r = std::get_if<out::ReadReports>(&*o); r != nullptr && answer_reads) {
        if (r->mark_presence) {
          unseen.erase(Report::Presence);
        }
        if (r->mark_health) {
          unseen.erase(Report::Health);
        }
        // A copy of the values as they are at this moment, so anything published before the read
        // is answered is already in the status.
        session->handle_input(in::ReportsRead{published}, clock.now());
      }
    }
    return got;
  }
  // Changes what a later read returns and records the notice, but feeds nothing; the session
  // learns of it through changed() or at its next read. A value equal to the current one leaves no
  // notice.
  void publish(PresenceView presence, std::optional<gw::Health> health) {
    if (presence != published.presence) {
      published.presence = std::move(presence);
      unseen.insert(Report::Presence);
    }
    if (health != published.health) {
      published.health = std::move(health);
      unseen.insert(Report::Health);
    }
  }
  // Only delivers the notice. It does not check that something changed, so a test may send one
  // without publishing first.
  Lines changed(Report which) { return feed(in::ReportChanged{which}); }
  Lines text(const std::string& t) { return feed(in::Received{Connection::Item(t), clock.wall()}); }
  // The default Ended stands for an end without a close frame. Tests that want a frame pass true
  // with its code and reason.
  Lines end(Connection::Ended how = {}) {
    return feed(in::Received{Connection::Item(std::move(how)), clock.wall()});
  }
  // Without an argument the send succeeded. The session takes no news until this has been fed
  // after each send.
  Lines sent(std::optional<Error> failed = std::nullopt) {
    return feed(in::Sent{std::move(failed)});
  }
  // Feeding this does not mean that the deadline has passed: the session compares the instant
  // itself, and one that comes early brings out nothing.
  Lines timeout() { return feed(in::Timeout{}); }
  // A wake-up, and when the core reads the settings, these.
  Lines wake(const std::string& server, bool enabled, bool enrolled) {
    Lines got = feed(in::Wake{});
    // While waiting for the gateway's answer the session closes without reading the settings; the
    // three arguments then go unused and the lines are returned as they are.
    if (got == Lines{"read settings"}) {
      Settings s;
      s.server = server;
      s.enabled = enabled;
      const Lines after = feed(in::SettingsRead{SettingsNow{s, enrolled}});
      got.insert(got.end(), after.begin(), after.end());
    }
    return got;
  }

  // Challenge, key and signature: the proof is on its way.
  Lines prove(const std::string& nonce = "0aff") {
    // The challenge is checked here, so the returned list starts with the signing. It ends with
    // the proof's send still awaited: the caller must call sent() before feeding any news.
    EXPECT_EQ(text(R"({"v":1,"type":"challenge","nonce":")" + nonce + "\"}"), Lines{"load key"});
    // The two bytes are easy to find again: they stand raw at the end of the signed enrollment and
    // as hex, 504b, in the message sent.
    Lines signing = feed(in::KeyLoaded{std::vector<std::uint8_t>{'P', 'K'}});
    const Lines proof = feed(in::Signed{std::string("5151")});
    signing.insert(signing.end(), proof.begin(), proof.end());
    return signing;
  }
  // Authenticated with sharing on; the first status has gone out.
  void connect() {
    (void)prove();
    (void)sent();
    // Sharing is on from here, which the keep-alive test sees again after its first ping.
    EXPECT_EQ(text(R"({"v":1,"type":"auth_result","state":"ok","sharing":true})"),
              (Lines{"phase connected (browser sharing on)", kFirstRead, kStatus}));
    // This result ends the greeting: the keep-alive starts now, and news may come.
    EXPECT_EQ(sent(), Lines{});
  }
};

// Each case gets a fresh session that has heard nothing yet. Failures at this stage print as
// "done: text" and not as a lost connection, even when the connection itself ended.
TEST(RelaySession, TheChallengeGivesANonceOrTheFailuresText) {
  struct Case {
    std::string name;
    std::function<Lines(Harness&)> act;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"a challenge",
       [](Harness& h) { return h.text(R"({"v":1,"type":"challenge","nonce":"00"})"); },
       {"load key"}},
      {"ping first",
       [](Harness& h) { return h.text(R"({"v":1,"type":"ping"})"); },
       {"done: expected a challenge, got Some(Ping)"}},
      {"the end", [](Harness& h) { return h.end(); }, {"done: expected a challenge, got None"}},
      {"odd nonce",
       [](Harness& h) { return h.text(R"({"v":1,"type":"challenge","nonce":"abc"})"); },
       {"done: bad challenge"}},
      {"wrong version",
       [](Harness& h) { return h.text(R"({"v":2,"type":"ping"})"); },
       {"done: protocol version 2 (this side speaks 1)"}},
      {"malformed",
       [](Harness& h) { return h.text(R"({"v":1,)"); },
       {"done: bad message: EOF while parsing an object at line 1 column 7"}},
      {"the connection's error",
       [](Harness& h) {
         // The reader's own error goes through unchanged, with no words added about the missing
         // challenge.
         return h.feed(in::Received{std::unexpected(Error{Error::Kind::Connection, "reset"}),
                                    h.clock.wall()});
       },
       {"done: reset"}},
      {"silence up to the limit",
       [](Harness& h) {
         // One nanosecond short of the limit: a timer that fires early must neither end the
         // session nor bring out anything.
         h.clock.advance(h.timing.challenge - std::chrono::nanoseconds(1));
         return h.timeout();
       },
       {}},
      {"silence past the limit",
       [](Harness& h) {
         // Exactly at the limit counts as too late, so together with the case before this pins the
         // boundary to the nanosecond.
         h.clock.advance(h.timing.challenge);
         return h.timeout();
       },
       {"done: no challenge"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(true);
    EXPECT_FALSE(h.core().takes_wakeups()) << "a wake-up waits for the answer's wait";
    EXPECT_EQ(c.act(h), c.want);
  }
}

// Two of the refusals, reenroll_required and removed, also drop the stored identity before
// stopping; pending and rejected keep it, so the room can authenticate again later with the same
// one.
TEST(RelaySession, AuthenticationSignsNonceAndRoomThenActsOnTheAnswer) {
  struct Case {
    std::string answer;  // empty: the connection ends
    Lines want;
  };
  const std::vector<Case> cases = {
      {R"("type":"auth_result","state":"ok","sharing":true)",
       {"phase connected (browser sharing on)", kFirstRead, kStatus}},
      {R"("type":"auth_result","state":"pending")", {"done: stop, waiting for approval"}},
      {R"("type":"auth_result","state":"rejected")",
       {"done: stop, rejected by the gateway's administrator"}},
      {R"("type":"auth_result","state":"reenroll_required")",
       {"drop identity", "done: stop, the gateway's enrollment code changed"}},
      {R"("type":"auth_result","state":"removed")",
       {"drop identity", "done: stop, removed by the gateway's administrator"}},
      {R"("type":"ping")", {"done: unexpected answer Ping"}},
      {"", {"done: the gateway closed the connection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Harness h(true);
    // The nonce arrives as hex and is signed as bytes: "0aff" becomes 0x0a 0xff. The signed
    // message is the label, its zero byte, the nonce and the room ID, in that order.
    EXPECT_EQ(h.prove("0aff"),
              (Lines{"sign " + base::quote(nul_joined(
                                   {"mirravane-gateway-auth-v1", {"\0", 1}, "\x0a\xff", "room-9"})),
                     R"(send {"v":1,"type":"auth","room_id":"room-9","signature":"5151"})"}));
    // Once the proof is out the session only waits, so nothing may come out before the answer.
    EXPECT_EQ(h.sent(), Lines{});
    // The cases hold the inside of the message; the version and the closing brace are added here.
    // An empty answer stands for the end of the connection.
    EXPECT_EQ(c.answer.empty() ? h.end() : h.text(R"({"v":1,)" + c.answer + "}"), c.want);
  }
}

TEST(RelaySession, AnUnansweredAuthenticationFailsAtItsLimitAndGivesWayToWakeUps) {
  Harness h(true);
  (void)h.prove();
  // The limit counts from the moment the proof went out.
  h.clock.advance(seconds(5));
  (void)h.sent();
  EXPECT_TRUE(h.core().takes_wakeups());
  // All 30 seconds are left although 5 passed while the proof was being sent; a slow send does not
  // shorten the gateway's time to answer.
  EXPECT_EQ(h.core().next_timeout() - h.clock.now(), seconds(30));
  h.clock.advance(seconds(30) - std::chrono::nanoseconds(1));
  // A nanosecond early the session goes on waiting, and the same Timeout one nanosecond later ends
  // it.
  EXPECT_EQ(h.timeout(), Lines{});
  h.clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(h.timeout(), Lines{"done: no answer to the authentication"});

  // A wake-up ends the wait at once, whatever the settings say.
  Harness w(true);
  (void)w.prove();
  (void)w.sent();
  // No "read settings" comes before the close, unlike in a connected session, although the
  // settings passed here still hold.
  EXPECT_EQ(w.wake(kServer, true, true), (Lines{"close", "done: again"}));
}

TEST(RelaySession, EnrollmentSignsItsOwnKeyAndWaitsForTheVerdict) {
  Harness h(false);
  // The message ends with the public key where an authentication has the room ID, since no room ID
  // exists yet. The key is signed as the raw bytes "PK" and sent as hex: P is 0x50 and K is 0x4b,
  // which gives 504b.
  EXPECT_EQ(h.prove("01"),
            (Lines{"sign " + base::quote(nul_joined(
                                 {"mirravane-gateway-enroll-v1", {"\0", 1}, "\x01", "PK"})),
                   R"(send {"v":1,"type":"enroll","code":"CODE","room_name":"Room",)"
                   R"("hostname":"host","os":"linux","version":")" +
                       kVersion +
                       R"(","public_key":"504b",)"
                       R"("signature":"5151"})"}));
  EXPECT_EQ(h.sent(), Lines{});
  // An administrator may take days: no deadline while pending.
  EXPECT_EQ(h.text(R"({"v":1,"type":"enroll_result","state":"pending"})"),
            Lines{"phase waiting for approval"});
  // Instant::max() stands for no deadline, so a driver waiting on next_timeout() sleeps until
  // other news comes.
  EXPECT_EQ(h.core().next_timeout(), base::Instant::max());
  // The gateway's pings are answered during the long wait as well, and each pong has to be
  // reported as sent before the verdict can be fed.
  EXPECT_EQ(h.text(R"({"v":1,"type":"ping"})"), Lines{R"(send {"v":1,"type":"pong"})"});
  EXPECT_EQ(h.sent(), Lines{});
  // The server in the identity comes from the Start, not from the answer, which supplies only the
  // room ID and the public address.
  EXPECT_EQ(
      h.text(
          R"({"v":1,"type":"enroll_result","state":"approved","room_id":"r1","public_url":"https://p"})"),
      Lines{"save " + identity_text(Identity{kServer, "r1", "https://p"})});
  // The connected phase shows only after the identity was stored. An enrollment answer says
  // nothing about sharing, so it starts as off.
  EXPECT_EQ(h.feed(in::IdentitySaved{}),
            (Lines{"phase connected (browser sharing off)", kFirstRead, kStatus}));
  EXPECT_EQ(h.sent(), Lines{});
  // Holds only now that the first status has been reported as sent; until then the session is
  // still greeting.
  EXPECT_TRUE(h.core().connected());
}

// A lost connection reads differently here than while authenticating: the end is an outcome,
// "lost", and not an error. A bad message stays a plain error. An authentication answer is acted
// on when it is a refusal and counts as lost when it is "ok".
TEST(RelaySession, EveryEnrollmentAnswerEndsAsItShould) {
  struct Case {
    std::string answer;  // empty: the connection ends
    Lines want;
  };
  // The rate limit prints the same line as a wrong code because the retry time does not show in
  // it; the next test looks at the phase itself. Column 15 in the malformed case is the closing
  // brace added below: 7 characters of head, 7 of "type":, then the brace.
  const std::vector<Case> cases = {
      {R"("type":"enroll_result","state":"bad_code")", {"done: stop, wrong enrollment code"}},
      {R"("type":"enroll_result","state":"rate_limited","retry_after":300)",
       {"done: stop, wrong enrollment code"}},
      {R"("type":"enroll_result","state":"rejected")",
       {"done: stop, rejected by the gateway's administrator"}},
      {R"("type":"enroll_result","state":"approved","room_id":"r")",
       {"done: approved without a room ID"}},
      {R"("type":"auth_result","state":"ok")",
       {"done: lost: an authentication answer that nothing asked for"}},
      {R"("type":"auth_result","state":"removed")",
       {"drop identity", "done: stop, removed by the gateway's administrator"}},
      {R"("type":)", {"done: bad message: expected value at line 1 column 15"}},
      {"", {"done: lost: the connection ended without a close frame"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Harness h(false);
    (void)h.prove();
    (void)h.sent();
    EXPECT_EQ(c.answer.empty() ? h.end() : h.text(R"({"v":1,)" + c.answer + "}"), c.want);
  }

  // A wake-up during the wait closes and goes again at once.
  Harness w(false);
  (void)w.prove();
  (void)w.sent();
  // As with an authentication, settings that still hold do not keep the session waiting.
  EXPECT_EQ(w.wake(kServer, true, false), (Lines{"close", "done: again"}));
}

TEST(RelaySession, ARateLimitDatesTheNextAttemptOnTheWallClock) {
  struct Case {
    std::string retry;
    // Computes the expected retry time from the wall time fed with the answer; nullopt where the
    // gateway gave no delay.
    std::function<std::optional<base::WallTime>(base::WallTime)> want;
  };
  // The last delay is the largest 64-bit value. Added to the current time it would overflow, so
  // the result must stop at the latest time that can be represented.
  const std::vector<Case> cases = {
      {R"(,"retry_after":300)", [](base::WallTime w) { return w + seconds(300); }},
      {"", [](base::WallTime) { return std::nullopt; }},
      {R"(,"retry_after":18446744073709551615)",
       [](base::WallTime) { return base::WallTime::max(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry);
    Harness h(false);
    (void)h.prove();
    (void)h.sent();
    // Fed directly and not through text(), because the printed line would lose the retry time that
    // this test is about.
    h.core().handle_input(
        in::Received{Connection::Item(R"({"v":1,"type":"enroll_result","state":"rate_limited")" +
                                      c.retry + "}"),
                     h.clock.wall()},
        h.clock.now());
    auto o = h.core().poll_output();
    ASSERT_TRUE(o);
    const auto& done = std::get<out::Done>(*o);
    ASSERT_TRUE(done.result);
    // The clock has not moved since the answer was fed, so its wall time here is the very one the
    // retry time was counted from.
    EXPECT_EQ(std::get<outcome::Stop>(*done.result).phase,
              Phase(phase::WrongCode{c.want(h.clock.wall())}));
  }
}

TEST(RelaySession, KeepAlivePingsEachPeriodAndLosesOnlyAfterSilence) {
  Harness h(true);
  h.connect();
  // Connecting took no time on the fake clock, so the first ping is due a full period later. Times
  // below count from here.
  EXPECT_EQ(h.core().next_timeout() - h.clock.now(), seconds(30));
  h.clock.advance(seconds(29));
  EXPECT_EQ(h.timeout(), Lines{});
  h.clock.advance(seconds(1));
  EXPECT_EQ(h.timeout(), Lines{R"(send {"v":1,"type":"ping"})"});
  // Sharing reported at the last authentication stays fresh with each ping.
  EXPECT_EQ(h.sent(), Lines{"sharing on"});
  // At 30 s this does two things: it turns sharing off, so later pings report nothing, and it is
  // the last message heard, from which the silence is counted.
  EXPECT_EQ(h.text(R"({"v":1,"type":"sharing","sharing":false})"), Lines{"sharing off"});
  // Pings at 60 s and 90 s, after 30 and 60 seconds of silence.
  for (int i = 0; i < 2; ++i) {
    h.clock.advance(seconds(30));
    EXPECT_EQ(h.timeout(), Lines{R"(send {"v":1,"type":"ping"})"}) << i;
    EXPECT_EQ(h.sent(), Lines{});
  }
  // 90 s since the last message: still fine; a moment more is a lost connection.
  h.clock.advance(seconds(30));
  // At 120 s the silence is exactly 90 s, which still passes, and the session pings once more.
  EXPECT_EQ(h.timeout(), Lines{R"(send {"v":1,"type":"ping"})"});
  EXPECT_EQ(h.sent(), Lines{});
  h.clock.advance(seconds(30));
  // At 150 s the silence is 120 s. The silence is judged before the next ping goes out, so the
  // list holds the loss alone.
  EXPECT_EQ(h.timeout(), Lines{"done: lost: nothing heard from the gateway for over 90 s"});
}

// One case: what the test does to a connected session, and what comes out.
struct ConnectedCase {
  std::string name;
  std::function<Lines(Harness&)> act;
  Lines want;
};

// Opens and connects a new session for each case, so a case may end its session or leave a result
// awaited without touching the next.
void expect_connected(const std::vector<ConnectedCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(true);
    h.connect();
    EXPECT_EQ(c.act(h), c.want);
  }
}

TEST(RelaySession, BrowserSessionMessagesReachTheirPlace) {
  // Feeds the start alone. The session then awaits HandlerFound, so a case has to answer with
  // handler() before anything else.
  const auto start = [](Harness& h, const std::string& client_ip) {
    return h.text(R"({"v":1,"type":"session_start","session_id":"s1","client_ip":")" + client_ip +
                  "\"}");
  };
  const auto handler = [](Harness& h, bool present) { return h.feed(in::HandlerFound{present}); };
  // What the gateway gets for a session that never ran: the same message whether the handler or
  // the media address is missing.
  const std::string unsupported =
      R"(send {"v":1,"type":"session_end","session_id":"s1","reason":"unsupported","relayed":false})";
  expect_connected({
      {"a browser session",
       [&](Harness& h) {
         EXPECT_EQ(start(h, "10.1.2.3"), Lines{"start browser s1"});
         return handler(h, true);
       },
       {"run browser s1 10.1.2.3 192.0.2.2"}},
      {"a client address with junk after a NUL",
       [&](Harness& h) {
         (void)start(h, R"(1.2.3.4\u0000junk)");
         return handler(h, true);
       },
       {"run browser s1 0.0.0.0 192.0.2.2"}},
      {"no handler",
       [&](Harness& h) {
         (void)start(h, "10.1.2.3");
         // The gateway is told at once; no browser session is run, so there is nothing to drop.
         return handler(h, false);
       },
       {unsupported}},
      {"signals",
       [](Harness& h) {
         return h.text(R"({"v":1,"type":"signal","session_id":"s1","payload":"x"})");
       },
       {"signal browser s1 x"}},
      {"the gateway ends a session",
       [](Harness& h) {
         // Dropped without the condition and without a reply, since it is the gateway that ended
         // the session.
         return h.text(R"({"v":1,"type":"session_end","session_id":"s1","reason":"left"})");
       },
       {"drop browser s1"}},
      {"a session ends itself",
       [](Harness& h) {
         // The signals are dropped before the message goes out. The drop is conditional because a
         // new session under the same id may have taken its place while this message was queued.
         return h.feed(in::Queued{tg::SessionEnd{"s1", "client_left", true}});
       },
       {"drop browser s1 if ended",
        R"(send {"v":1,"type":"session_end","session_id":"s1","reason":"client_left","relayed":true})"}},
  });
}

TEST(RelaySession, ConnectedMessagesReachTheirPlace) {
  // An enrollment answer is the one message in this list that is passed over in silence; a
  // connected session has no use for it, and it does not count as a fault of the connection.
  expect_connected({
      {"a ping",
       [](Harness& h) { return h.text(R"({"v":1,"type":"ping"})"); },
       {R"(send {"v":1,"type":"pong"})"}},
      {"an enrollment answer",
       [](Harness& h) { return h.text(R"({"v":1,"type":"enroll_result","state":"rejected"})"); },
       {}},
      {"removed",
       [](Harness& h) { return h.text(R"({"v":1,"type":"auth_result","state":"removed"})"); },
       {"drop identity", "done: stop, removed by the gateway's administrator"}},
      {"the end",
       [](Harness& h) { return h.end(); },
       {"done: lost: the connection ended without a close frame"}},
      {"a malformed message",
       [](Harness& h) { return h.text(R"({"v":1,)"); },
       {"done: lost: bad message: EOF while parsing an object at line 1 column 7"}},
      {"a failed send",
       [](Harness& h) {
         (void)h.text(R"({"v":1,"type":"ping"})");
         // The pong is still awaiting its result, so the failure comes in turn. It ends the
         // session with an error and not as a lost connection.
         return h.sent(Error{Error::Kind::Stalled, {}});
       },
       {"done: the gateway stopped reading"}},
      {"presence",
       [](Harness& h) {
         // Published before the notice, as the notice makes the session read, and the read returns
         // what is held at that moment.
         h.publish({gw::Presence::Presenting, gw::View{1280, 720}}, std::nullopt);
         return h.changed(Report::Presence);
       },
       {"read reports, mark presence",
        R"(send {"v":1,"type":"status","state":"presenting","version":")" + kVersion +
            R"(","view":{"w":1280,"h":720}})"}},
      {"the reports' writer gone",
       [](Harness& h) { return h.feed(in::ReportsGone{}); },
       {"done: lost: the room's presence and health are no longer published"}},
  });
}

// Presence and health published together make two notices: each leads to
// its own status, and both statuses carry both new values. A status for
// another reason reads the current values too, and marks neither seen.
TEST(RelaySession, EveryStatusCarriesBothCurrentValues) {
  const PresenceView presenting{gw::Presence::Presenting, gw::View{1280, 720}};
  // The revision 0 and the missing digest at the end match the default managed values in the
  // Harness. The session writes those over the health, so other numbers here would not appear in
  // the status.
  const gw::Health health{"Room", "host", {}, 80, {"no video"}, std::nullopt, 0, std::nullopt};
  const auto status = [](const PresenceView& p, const std::optional<gw::Health>& h) {
    return "send " + gw::encode(tg::Status{p.first, std::string(base::kVersion), p.second, h});
  };
  // Both orders are run, so neither report can depend on the other's notice coming first.
  for (const Report first : {Report::Presence, Report::Health}) {
    const Report second = first == Report::Presence ? Report::Health : Report::Presence;
    SCOPED_TRACE(first == Report::Presence ? "presence first" : "health first");
    Harness h(true);
    h.connect();
    h.publish(presenting, health);
    // back() skips the line for the read and compares the status alone.
    EXPECT_EQ(h.changed(first).back(), status(presenting, health));
    EXPECT_EQ(h.sent(), Lines{});
    EXPECT_EQ(h.unseen, std::set{second});  // its own notice is still to come
    EXPECT_EQ(h.changed(second).back(), status(presenting, health));
    EXPECT_EQ(h.sent(), Lines{});
    EXPECT_TRUE(h.unseen.empty());
  }

  Harness h(true);
  h.connect();
  EXPECT_EQ(h.text(R"({"v":1,"type":"managed","revision":4,"group":"g","settings":{}})"),
            Lines{"apply managed 4 g"});
  // Published while the result of applying is awaited. No notice is fed, so only the read made for
  // the coming status can pick it up.
  h.publish(presenting, std::nullopt);
  EXPECT_EQ(h.feed(in::ManagedApplied{std::optional<std::string>()}),
            (Lines{kRead, status(presenting, std::nullopt)}));
  EXPECT_EQ(h.sent(), Lines{});
  // That status already carried the new presence, yet its read marked nothing, so the notice is
  // still owed and will lead to a status of its own.
  EXPECT_EQ(h.unseen, std::set{Report::Presence});
}

// The core awaits one result at a time; a driver that feeds anything else
// ends the session with an error instead of misleading it, and nothing
// counts once it is done.
TEST(RelaySession, AnInputOutOfTurnEndsTheSession) {
  struct Case {
    std::string name;
    std::function<Lines(Harness&)> act;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"a key nobody asked for",
       [](Harness& h) { return h.feed(in::KeyLoaded{std::vector<std::uint8_t>{1}}); },
       {"done: internal error: the key came out of turn"}},
      {"a text while the key is loading",
       [](Harness& h) {
         (void)h.text(R"({"v":1,"type":"challenge","nonce":"00"})");
         // The ping is not answered and not kept for later: the session is over, although the key
         // could still have arrived.
         return h.text(R"({"v":1,"type":"ping"})");
       },
       {"done: internal error: a received text came out of turn"}},
      {"a handler with no session start",
       [](Harness& h) {
         h.connect();
         return h.feed(in::HandlerFound{true});
       },
       {"done: internal error: the browser handler came out of turn"}},
      {"settings nobody asked for",
       [](Harness& h) {
         h.connect();
         return h.feed(in::SettingsRead{SettingsNow{}});
       },
       {"done: internal error: the settings came out of turn"}},
      {"a timeout while a send is on its way",
       [](Harness& h) {
         h.connect();
         (void)h.text(R"({"v":1,"type":"ping"})");
         // The keep-alive's deadline does not matter here; while a send is awaited a timeout is
         // refused whatever the time.
         return h.timeout();
       },
       {"done: internal error: a timeout came out of turn"}},
      {"anything once done",
       [](Harness& h) {
         (void)h.end();
         (void)h.sent();
         // The end has already brought out Done. The two inputs after it, a result and a text,
         // bring out nothing, not even an out-of-turn error.
         return h.text(R"({"v":1,"type":"ping"})");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(true);
    EXPECT_EQ(c.act(h), c.want);
  }
}

TEST(RelaySession, ABrowserSessionNeedsAnIpv4AddressForItsMedia) {
  // No media address, while the connection itself runs over IPv6.
  Harness h(true, std::nullopt);
  h.connect();
  (void)h.text(R"({"v":1,"type":"session_start","session_id":"s1","client_ip":"::1"})");
  // The handler is looked for first and is found; only then does the missing address refuse the
  // session, with a log line for the room and "unsupported" for the gateway.
  EXPECT_EQ(
      h.feed(in::HandlerFound{true}),
      (Lines{
          "log browser session refused: no IPv4 address for media beside fd00::2 on the route "
          "to the gateway",
          R"(send {"v":1,"type":"session_end","session_id":"s1","reason":"unsupported","relayed":false})"}));
}

TEST(RelaySession, GroupSettingsAreStoredThenReported) {
  // One session serves all the cases, so each must leave it awaiting nothing before the next
  // begins.
  Harness h(true);
  h.connect();
  const std::string managed = R"({"v":1,"type":"managed","revision":4,"group":"g","settings":{}})";
  struct Case {
    std::string name;
    std::expected<std::optional<std::string>, Error> applied;
    Lines want;
  };
  // Settings that could not be saved are logged and still followed by a status, which tells the
  // gateway what is really stored.
  const std::vector<Case> cases = {
      {"nothing to fetch", std::optional<std::string>(), {kRead, kStatus}},
      {"a background to fetch",
       std::optional<std::string>("ab"),
       {R"(send {"v":1,"type":"need_background","sha256":"ab"})"}},
      {"refused",
       std::unexpected(Error{Error::Kind::ManagedSave, "disk full"}),
       {"log saving managed settings: disk full", kRead, kStatus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.text(managed), Lines{"apply managed 4 g"});
    EXPECT_EQ(h.feed(in::ManagedApplied{c.applied}), c.want);
    // For a background to fetch, the request has to be sent before the status is read and built,
    // so those two lines come only after its result.
    if (c.want.back() != kStatus) {
      EXPECT_EQ(h.sent(), (Lines{kRead, kStatus}));
    }
    EXPECT_EQ(h.sent(), Lines{});
  }

  const std::string background =
      R"({"v":1,"type":"background","sha256":"ab","ext":"png","data":"00"})";
  EXPECT_EQ(h.text(background), Lines{"store background ab.png"});
  // A stored background changes the digest in the health, so a status follows at once.
  EXPECT_EQ(h.feed(in::BackgroundStored{}), (Lines{kRead, kStatus}));
  EXPECT_EQ(h.sent(), Lines{});
  EXPECT_EQ(h.text(background), Lines{"store background ab.png"});
  // Nothing was stored, so the failure is logged and no status goes out; the session carries on.
  EXPECT_EQ(
      h.feed(in::BackgroundStored{std::unexpected(Error{Error::Kind::Background, "wrong size"})}),
      Lines{"log managed background: wrong size"});
}

TEST(RelaySession, AWakeUpClosesOnlyWhenTheSettingsNoLongerHold) {
  struct Case {
    std::string server;
    bool enabled;
    bool enrolled;
    Lines want;
  };
  // Each of the last three rows breaks one condition: the server, the switch or the stored
  // identity. Any one of them is enough to close and go again, and the first row shows that
  // nothing happens while all three hold.
  const std::vector<Case> cases = {
      {kServer, true, true, {"read settings"}},
      {"https://other.example", true, true, {"read settings", "close", "done: again"}},
      {kServer, false, true, {"read settings", "close", "done: again"}},
      {kServer, true, false, {"read settings", "close", "done: again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + (c.enabled ? " on" : " off") + (c.enrolled ? " enrolled" : ""));
    Harness h(true);
    h.connect();
    EXPECT_EQ(h.wake(c.server, c.enabled, c.enrolled), c.want);
  }

  // Settings that could not be read end the session with the reason.
  Harness h(true);
  h.connect();
  EXPECT_EQ(h.feed(in::Wake{}), Lines{"read settings"});
  // No close comes before the end here: an unreadable setting is an error of its own, not a change
  // that asks for a new connection.
  EXPECT_EQ(
      h.feed(in::SettingsRead{std::unexpected(Error{Error::Kind::Job, "blocking pool stopped"})}),
      Lines{"done: blocking pool stopped"});
}

// The status goes out as the core builds it: the stored group settings'
// revision and background digest replace whatever the room's health held.
TEST(RelaySession, TheStatusIsBuiltWholeFromTheReportedValues) {
  // Holds revision 3 and the digest "old", which must not appear in any of the expected statuses.
  const gw::Health room{"Room \"A\"",
                        "host",
                        {"10.0.0.2", "fe80::1"},
                        80,
                        {"no video"},
                        gw::PresenterInfo{"Ann", "browser", "mac"},
                        3,
                        std::string("old")};
  const std::string status_head =
      R"(send {"v":1,"type":"status","state":"presenting","version":")" + kVersion +
      R"(","view":{"w":1280,"h":720})";
  const std::string health_head =
      R"(,"health":{"room_name":"Room \"A\"","host_name":"host","addresses":["10.0.0.2","fe80::1"],)"
      R"("web_port":80,"problems":["no video"],"presenter":{"name":"Ann","kind":"browser","os":"mac"},)";
  struct Case {
    std::string name;
    std::optional<gw::Health> health;
    managed::Reported stored;
    std::string want;
  };
  // Without a stored background the digest's key is left out, so "old" does not slip through.
  // Without a health there is nowhere to put the managed values, and revision 8 is not sent at
  // all.
  const std::vector<Case> cases = {
      {"the stored background is the one named",
       room,
       {8, std::string("ab")},
       status_head + health_head + R"("managed_revision":8,"background_sha256":"ab"}})"},
      {"no stored background",
       room,
       {0, std::nullopt},
       status_head + health_head + R"("managed_revision":0}})"},
      {"no health published", std::nullopt, {8, std::string("ab")}, status_head + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(true);
    h.connect();
    h.publish({gw::Presence::Presenting, gw::View{1280, 720}}, c.health);
    // Set by hand, since publish() covers presence and health only; this leaves no notice of its
    // own and is picked up by the read that follows.
    h.published.managed = c.stored;
    // The notice and the mark concern the health alone, yet the status has the new presence and
    // view as well.
    EXPECT_EQ(h.changed(Report::Health), (Lines{"read reports, mark health", c.want}));
  }
}

// Why a connection counts as lost reaches the session's end: the reader's
// failure, the gateway's close with its code and reason, or the text it sent.
TEST(RelaySession, ALostConnectionSaysWhy) {
  using Ended = Connection::Ended;
  struct Case {
    std::string name;
    std::function<Lines(Harness&)> act;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a read failure",
       [](Harness& h) {
         return h.feed(in::Received{
             std::unexpected(Error{Error::Kind::Connection, "Connection reset by peer"}),
             h.clock.wall()});
       },
       "Connection reset by peer"},
      {"a close frame with code and reason",
       [](Harness& h) {
         // The reason holds a real line break, while the expected raw string has a backslash and
         // an n: the reason is escaped, which keeps the log to one line.
         return h.end(Ended{true, 1001, "going\naway"});
       },
       R"(the gateway closed the connection (code 1001, "going\naway"))"},
      {"a close frame with a code alone",
       [](Harness& h) {
         return h.end(Ended{true, 1000, ""});
       },
       "the gateway closed the connection (code 1000)"},
      {"an empty close frame",
       [](Harness& h) {
         // Code 0 with a frame means the frame named no code. That is told apart from an end
         // without any frame, the case after this one.
         return h.end(Ended{true, 0, ""});
       },
       "the gateway closed the connection (no code)"},
      {"the end without a close frame", [](Harness& h) { return h.end(); },
       "the connection ended without a close frame"},
      {"another version", [](Harness& h) { return h.text(R"({"v":2,"type":"ping"})"); },
       "protocol version 2 (this side speaks 1)"},
      {"an authentication nobody asked for",
       [](Harness& h) { return h.text(R"({"v":1,"type":"auth_result","state":"ok"})"); },
       "an authentication answer that nothing asked for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(true);
    h.connect();
    EXPECT_EQ(c.act(h), Lines{"done: lost: " + c.want});
  }
  // While an enrollment waits for its verdict too.
  Harness h(false);
  (void)h.prove();
  (void)h.sent();
  // This wait can last for days, so its end is reported with the same detail as in the connected
  // loop.
  EXPECT_EQ(h.end(Ended{true, 4000, "bye"}),
            Lines{R"(done: lost: the gateway closed the connection (code 4000, "bye"))"});
}

// One input of each kind, in or out of the turn each awaited result makes.
// A result comes in turn only while its own output is awaited; news only while
// nothing is.
TEST(RelaySession, EachInputComesInTurnOnlyWhenItIsAwaited) {
  struct Sample {
    std::string name;  // as the out-of-turn error names it
    Input input;
  };
  // One sample for each alternative of Input. The names must be spelled as the session's error
  // spells them, since they serve both as the expected text and as the keys of the in_turn sets.
  const std::vector<Sample> inputs = {
      {"a received text", in::Received{Connection::Item(R"({"v":1,"type":"pong"})"), {}}},
      {"a wake-up", in::Wake{}},
      {"a report's change", in::ReportChanged{Report::Presence}},
      {"the reports' end", in::ReportsGone{}},
      {"a queued message", in::Queued{tg::Ping{}}},
      {"a timeout", in::Timeout{}},
      {"a send's result", in::Sent{}},
      {"the key", in::KeyLoaded{std::vector<std::uint8_t>{'P', 'K'}}},
      {"the signature", in::Signed{std::string("5151")}},
      {"the saved identity", in::IdentitySaved{}},
      {"the applied group settings", in::ManagedApplied{std::optional<std::string>()}},
      {"the stored background", in::BackgroundStored{}},
      {"the browser handler", in::HandlerFound{false}},
      {"the settings", in::SettingsRead{SettingsNow{}}},
      {"the reports", in::ReportsRead{Reports{}}},
  };
  struct Awaiting {
    std::string name;
    std::function<void(Harness&)> bring;  // into the state that awaits it
    std::set<std::string> in_turn;        // what may come then
  };
  const std::set<std::string> news = {"a received text",  "a wake-up",        "a report's change",
                                      "the reports' end", "a queued message", "a timeout"};
  // Puts connect() before a step. The step is captured by value because the returned function is
  // stored and runs after the argument is gone.
  const auto connected = [](std::function<void(Harness&)> then) {
    return [then](Harness& h) {
      h.connect();
      then(h);
    };
  };
  // One entry for each value the session can await, Nothing included. With ten states and fifteen
  // inputs, 150 pairs are run, each on a fresh session.
  const std::vector<Awaiting> states = {
      {"nothing", connected([](Harness&) {}), news},
      {"a send",
       connected([](Harness& h) { (void)h.text(R"({"v":1,"type":"ping"})"); }),
       {"a send's result"}},
      {"the key",
       [](Harness& h) { (void)h.text(R"({"v":1,"type":"challenge","nonce":"00"})"); },
       {"the key"}},
      {"the signature",
       [](Harness& h) {
         (void)h.text(R"({"v":1,"type":"challenge","nonce":"00"})");
         (void)h.feed(in::KeyLoaded{std::vector<std::uint8_t>{1}});
       },
       {"the signature"}},
      {"the saved identity",
       [](Harness& h) {
         (void)h.prove();
         (void)h.sent();
         (void)h.text(
             R"({"v":1,"type":"enroll_result","state":"approved","room_id":"r","public_url":"p"})");
       },
       {"the saved identity"}},
      {"the applied group settings",
       connected([](Harness& h) {
         (void)h.text(R"({"v":1,"type":"managed","revision":1,"group":"g","settings":{}})");
       }),
       {"the applied group settings"}},
      {"the stored background",
       connected([](Harness& h) {
         (void)h.text(R"({"v":1,"type":"background","sha256":"a","ext":"png","data":"00"})");
       }),
       {"the stored background"}},
      {"the browser handler",
       connected([](Harness& h) {
         (void)h.text(R"({"v":1,"type":"session_start","session_id":"s","client_ip":"::1"})");
       }),
       {"the browser handler"}},
      {"the settings", connected([](Harness& h) { (void)h.feed(in::Wake{}); }), {"the settings"}},
      {"the reports",
       connected([](Harness& h) {
         // Turned off only after connecting, as the greeting needs its own read answered. From
         // here the read stays open, which is the state this entry wants.
         h.answer_reads = false;
         (void)h.changed(Report::Health);
       }),
       {"the reports"}},
  };
  for (const auto& state : states) {
    for (const auto& sample : inputs) {
      SCOPED_TRACE("awaiting " + state.name + ", given " + sample.name);
      // The identity is saved only after an approved enrollment, so this state starts without one;
      // the others authenticate.
      Harness h(state.name != "the saved identity");
      state.bring(h);
      const Lines got = h.feed(sample.input);
      const std::string refused = "done: internal error: " + sample.name + " came out of turn";
      // In turn means only that this refusal is absent. The input may still end the session for
      // its own reason, as the reports' end does.
      if (state.in_turn.contains(sample.name)) {
        EXPECT_TRUE(std::ranges::find(got, refused) == got.end());
      } else {
        // The refusal has to be the only line, so an input out of turn is not acted on even in
        // part.
        EXPECT_EQ(got, Lines{refused});
      }
    }
  }
}

}  // namespace
}  // namespace relay::core
