// The session of a paired presenter in the presenter core, and its end, on
// a fake clock.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <set>

#include "control/testing/fixture.hpp"

#include "pairing/browser.hpp"

namespace cs = control::server;
using cs::testing::hello;
using cs::testing::RoomFixture;
using session::End;
using namespace std::chrono_literals;

namespace {

TEST(SessionLoop, FollowsThePresenterAndEndsOnAMessageOutOfPlace) {
  RoomFixture f;
  auto c = f.paired();
  c->sent.clear();
  c->events.clear();
  c->logs.clear();
  c->advance(0s);  // the first heartbeat is due at once
  c->view(cs::Shared::View{{800, 600}});
  c->message(protocol::State{protocol::ShareState::Sharing});
  c->message(protocol::State{protocol::ShareState::Sharing});  // no change: nothing
  c->message(protocol::Audio{protocol::OnOff::Off});
  c->message(protocol::VideoRegion{true, 1, 2, 0, 5});
  c->message(protocol::VideoRegion{true, 1, 2, 3, 4});
  c->message(protocol::Offer{"v=0", protocol::Hex{{1, 2}}});  // an app's mac is not looked at
  c->message(protocol::View{1, 1});
  ASSERT_TRUE(c->done);
  EXPECT_EQ(c->done->end, End::ProtocolError);
  EXPECT_EQ(c->sent_types(), (std::vector<std::string>{"heartbeat", "view", "answer", "bye"}));
  EXPECT_EQ(c->events,
            (std::vector<std::string>{R"({"event":"state","state":"presenting"})",
                                      R"({"event":"ended","reason":"protocol_error"})"}));
  EXPECT_EQ(c->media_calls, (std::vector<std::string>{"audio off", "region none", "region 1 2 3 4",
                                                      "offer v=0", "stop"}));
  EXPECT_EQ(c->logs, (std::vector<std::string>{
                         "control: 192.0.2.5: Presenting", "control: 192.0.2.5: audio Off",
                         "control: 192.0.2.5: unexpected View { width: 1, height: 1 }"}));
  EXPECT_EQ(c->audits_of("state"),
            std::vector<std::string>{R"({"conn":1,"ip":"192.0.2.5","state":"presenting"})"});
  EXPECT_EQ(c->audits_of("session_ended"),
            std::vector<std::string>{
                R"({"conn":1,"ip":"192.0.2.5","reason":"protocol_error","duration_secs":0})"});
  EXPECT_FALSE(f.room->busy());
}

// The reply to an offer by what the media side does with it; every failure
// is an Error with code "other", logged, and the session goes on. While the
// media side is awaited nothing else happens; afterwards the overdue tick
// sends one heartbeat, not one per missed tick.
TEST(Offer, TheReplyFollowsTheMediaSide) {
  using Mode = cs::testing::MediaMode;
  struct Case {
    const char* name;
    Mode mode;
    std::string error;  // empty: an Answer
  } cases[] = {
      {"answered", Mode::Answer, ""},
      {"failed", Mode::Error, "the media side failed"},
      {"dropped", Mode::Drop, "the media receiver stopped"},
      {"no_media", Mode::None, "this room can't receive video"},
      {"never", Mode::Never, "the media receiver didn't answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    auto conn = f.paired();
    conn->media = c.mode;
    conn->advance(1s);  // the first heartbeat
    conn->sent.clear();
    conn->logs.clear();
    conn->message(protocol::Offer{"v=0 offer", protocol::Hex{{1}}});
    conn->advance(7s);
    if (c.mode != Mode::None) {
      EXPECT_EQ(conn->media_calls, std::vector<std::string>{"offer v=0 offer"});
    }
    ASSERT_FALSE(conn->sent.empty());
    if (c.error.empty()) {
      const auto* answer = std::get_if<protocol::Answer>(&conn->sent[0]);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->sdp, "v=0\r\ns=answer\r\n");
      EXPECT_FALSE(answer->mac);  // no binding for presenter apps
      EXPECT_TRUE(conn->logs.empty());
    } else {
      EXPECT_EQ(protocol::debug(conn->sent[0]),
                "Error { code: Other, message: \"" + c.error + "\" }");
      EXPECT_EQ(conn->logs, std::vector<std::string>{"control: 192.0.2.5: no media: " + c.error});
    }
    // Heartbeats at 2, 4, 6 and 8 s after pairing; an offer never answered
    // holds everything from 1 to 6 s, then one heartbeat goes out, not one
    // per missed tick, and the next at 8 s.
    const auto types = conn->sent_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "heartbeat"), c.mode == Mode::Never ? 2 : 4);
    if (c.mode == Mode::Never) {
      EXPECT_EQ(types, (std::vector<std::string>{"error", "heartbeat", "heartbeat"}));
    }
    EXPECT_FALSE(conn->done);
  }
}

// Browser sessions check the SDP binding of every offer: a missing, short or
// wrong mac, or an SDP without a fingerprint, ends the session after an
// Error; an answer carries the room's mac.
TEST(SessionLoop, BrowserOffersMustCarryTheirBinding) {
  const std::vector<std::uint8_t> context{'g', 'w'};
  const std::string sdp = "v=0\r\na=fingerprint:sha-256 " + std::string(95, 'A') + "\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    int mac;  // 0: none, 31 or 32 bytes of the right value
    bool passes;
  } cases[] = {
      {"right", sdp, 32, true},
      {"no_mac", sdp, 0, false},
      {"short_mac", sdp, 31, false},
      {"other_sdp", sdp + "a=x\r\na=fingerprint:sha-256 " + std::string(95, 'B') + "\r\n", 32,
       false},
      {"no_fingerprint", "v=0\r\n", 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    cs::testing::ConnOptions o;
    o.browser = context;
    auto h = hello();
    h.client_kind = protocol::ClientKind::Browser;
    auto conn = f.conn(std::move(o));
    conn->message(h);
    pairing::Key key{};
    conn->message(RoomFixture::replies(*conn, f.code(), std::vector<std::uint8_t>(32, 5), &key));
    ASSERT_EQ(conn->sent_types().back(), "pake_ok");
    EXPECT_FALSE(std::get<protocol::PakeOk>(conn->sent.back()).resume_secs);
    conn->advance(0s);
    conn->sent.clear();
    conn->logs.clear();
    std::optional<protocol::Hex> mac;
    if (c.mac != 0) {
      const auto right = *pairing::browser::sdp_mac(key, false, sdp, context);
      mac = protocol::Hex{{right.begin(), right.begin() + c.mac}};
    }
    conn->message(protocol::Offer{c.sdp, mac});
    conn->message(protocol::Bye{});
    ASSERT_TRUE(conn->done);
    if (c.passes) {
      EXPECT_EQ(conn->done->end, End::ClientLeft);
      ASSERT_EQ(conn->sent.size(), 1u);
      const auto& answer = std::get<protocol::Answer>(conn->sent[0]);
      EXPECT_EQ(answer.mac, std::nullopt);  // the double's answer has no fingerprint
      EXPECT_EQ(conn->media_calls, (std::vector<std::string>{"offer " + sdp, "stop"}));
      EXPECT_EQ(conn->audits_of("session_ended"),
                std::vector<std::string>{R"({"conn":1,"ip":"192.0.2.5","reason":"client_left",)"
                                         R"("duration_secs":0,"relayed":false})"});
    } else {
      EXPECT_EQ(conn->done->end, End::ProtocolError);
      EXPECT_EQ(conn->sent_types(), (std::vector<std::string>{"error", "bye"}));
      EXPECT_EQ(protocol::debug(conn->sent[0]),
                "Error { code: Other, message: \"The offer failed its check.\" }");
      EXPECT_EQ(conn->logs,
                std::vector<std::string>{"control: 192.0.2.5: offer failed its check; ended"});
      EXPECT_EQ(conn->audits_of("sdp_check_failed"),
                std::vector<std::string>{R"({"conn":1,"ip":"192.0.2.5"})"});
      EXPECT_EQ(conn->media_calls, std::vector<std::string>{"stop"});
    }
  }
}

// A presenter that sends nothing gets a heartbeat at once and every 2 s, and
// ends as heartbeat_lost when the limit has passed since it was last heard.
// Lowering the limit reaches the running session at its next turn.
TEST(SessionLoop, SilenceEndsWithHeartbeatLostAfterTheLimit) {
  RoomFixture f(session::Timeouts::from_secs(30, 10, 120));
  auto c = f.paired();
  c->sent.clear();
  c->advance(5s);
  c->message(protocol::Heartbeat{});  // heard at 5 s
  c->advance(9s);
  EXPECT_FALSE(c->done);
  c->advance(1s);  // 10 s of silence
  ASSERT_TRUE(c->done);
  EXPECT_EQ(c->done->end, End::HeartbeatLost);
  const auto types = c->sent_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "heartbeat"), 8);  // 0, 2, ..., 14 s
  EXPECT_EQ(types.back(), "bye");

  auto d = f.paired();
  d->advance(3s);
  f.shared->set_timeouts(session::Timeouts::from_secs(30, 2, 120));
  d->advance(1s);  // the tick at 4 s looks at the new limit
  ASSERT_TRUE(d->done);
  EXPECT_EQ(d->done->end, End::HeartbeatLost);
}

// The room's end-session button ends the running session; the presenter gets
// Bye after the media side was stopped and the room freed.
TEST(SessionLoop, TheRoomEndsTheSession) {
  RoomFixture f;
  auto c = f.paired();
  c->room_ended();
  ASSERT_TRUE(c->done);
  EXPECT_EQ(c->done->end, End::EndedByRoom);
  EXPECT_EQ(c->sent_types().back(), "bye");
  EXPECT_EQ(c->media_calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(c->events.back(), R"({"event":"ended","reason":"ended_by_room"})");
  EXPECT_FALSE(f.room->busy());
}

// Where the Bye goes against the media's stop: an app hears it after the
// media side stopped and the room is free; a browser's goes first, since its
// data channel goes with the media session, and the rest follows whether or
// not it went out.
TEST(SessionLoop, ABrowsersByeGoesBeforeTheMediaStops) {
  struct Case {
    const char* name;
    bool browser;
    std::vector<std::string> calls_while_bye_waits;
  } cases[] = {{"app", false, {"stop"}}, {"browser", true, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    cs::testing::ConnOptions o;
    auto h = hello();
    if (c.browser) {
      o.browser = std::vector<std::uint8_t>{'g', 'w'};
      h.client_kind = protocol::ClientKind::Browser;
    }
    auto conn = f.paired(std::move(o), h);
    conn->parked = "bye";
    conn->room_ended();
    EXPECT_EQ(conn->sent_types().back(), "bye");
    EXPECT_EQ(conn->media_calls, c.calls_while_bye_waits);
    EXPECT_FALSE(conn->done);
    conn->release_send(End::Disconnected);
    ASSERT_TRUE(conn->done);
    EXPECT_EQ(conn->done->end, End::EndedByRoom);
    EXPECT_EQ(conn->media_calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(conn->events.back(), R"({"event":"ended","reason":"ended_by_room"})");
    EXPECT_EQ(conn->audits_of("session_ended").size(), 1u);
    const auto types = conn->sent_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "bye"), 1);
    EXPECT_FALSE(f.room->busy());
  }
}

// A presenter that may resume and drops is held: the room stays taken, no
// Bye, and the hold starts from the end-session count its session began
// with; a Bye from it ends everything at once.
TEST(SessionLoop, ADroppedPresenterIsHeld) {
  auto h = hello();
  h.resumes = true;
  for (const End e : {End::Disconnected, End::HeartbeatLost, End::ClientLeft}) {
    SCOPED_TRACE(session::name(e));
    RoomFixture f;
    f.shared->end_session();  // before this session: it doesn't count
    auto c = f.paired({}, h);
    c->sent.clear();
    f.clock.advance(3s);
    if (e == End::ClientLeft) {
      c->message(protocol::Bye{});
    } else {
      c->link_end(e);
    }
    ASSERT_TRUE(c->done);
    EXPECT_TRUE(c->sent.empty());
    if (e == End::ClientLeft) {
      EXPECT_TRUE(c->holds.empty());
      EXPECT_FALSE(f.room->busy());
      EXPECT_EQ(c->audits_of("session_ended").size(), 1u);
      continue;
    }
    EXPECT_EQ(c->holds, (std::vector<std::tuple<std::uint64_t, base::Instant, std::uint64_t>>{
                            {1, f.clock.now() + 60s, 1}}));
    EXPECT_TRUE(f.room->busy());
    EXPECT_TRUE(c->media_calls.empty());
    EXPECT_EQ(c->events.back(), R"({"event":"held"})");
    EXPECT_EQ(c->logs.back(),
              fmt::format("control: 192.0.2.5: {}; holding the session 60 s to resume",
                          session::display(e)));
    EXPECT_EQ(c->audits_of("held"),
              std::vector<std::string>{
                  fmt::format(R"({{"conn":1,"ip":"192.0.2.5","reason":"{}"}})", session::name(e))});
  }
}

namespace turns {

// One input of each kind, as a driver feeds it.
const std::vector<std::pair<std::string, cs::Input>>& inputs() {
  static const std::vector<std::pair<std::string, cs::Input>> all = {
      {"message", cs::in::Message{protocol::Heartbeat{}}},
      {"sent", cs::in::Sent{}},
      {"offered", cs::in::Offered{cs::OfferReply("v=0\r\ns=answer\r\n"), false}},
      {"media ended", cs::in::MediaEnded{}},
      {"timeout", cs::in::Timeout{}},
      {"room ended", cs::in::RoomEnded{}},
      {"superseded", cs::in::Superseded{}},
      {"view", cs::in::View{cs::Shared::View{{640, 480}}}},
  };
  return all;
}

}  // namespace turns

// The media side is asked for an answer, and the driver feeds a send's result
// instead: the offer isn't dropped silently, the session ends as a protocol
// error with a line that names the fault, and the room is free again.
TEST(InputTurn, ASendResultDuringAnOfferWaitEndsTheSession) {
  RoomFixture f;
  auto c = f.paired();
  c->advance(0s);  // the first heartbeat
  c->media = cs::testing::MediaMode::Never;
  c->sent.clear();
  c->events.clear();
  c->logs.clear();
  c->message(protocol::Offer{"v=0", std::nullopt});
  c->feed(cs::in::Sent{});
  ASSERT_TRUE(c->done);
  EXPECT_EQ(c->done->end, End::ProtocolError);
  EXPECT_EQ(c->logs, std::vector<std::string>{
                         "control: 192.0.2.5: internal error: a send's result came out of turn"});
  EXPECT_EQ(c->sent_types(), std::vector<std::string>{"bye"});
  EXPECT_EQ(c->media_calls, (std::vector<std::string>{"offer v=0", "stop"}));
  EXPECT_EQ(c->events, std::vector<std::string>{R"({"event":"ended","reason":"protocol_error"})"});
  EXPECT_EQ(c->audits_of("session_ended"),
            std::vector<std::string>{
                R"({"conn":1,"ip":"192.0.2.5","reason":"protocol_error","duration_secs":0})"});
  EXPECT_FALSE(f.room->busy());
}

// What the core takes while it awaits each kind of result: the result
// awaited, news only while it awaits nothing, and an offer's deadline while
// the media side is asked. Anything else is out of turn: a line says so and
// the session ends.
TEST(InputTurn, TheAwaitedKindDecidesWhatComesInTurn) {
  using Setup = std::function<void(cs::testing::Conn&)>;
  const std::set<std::string> news = {"message", "timeout", "room ended", "superseded", "view"};
  struct Case {
    const char* awaited;
    Setup setup;
    std::set<std::string> in_turn;
  } cases[] = {
      {"nothing", [](cs::testing::Conn& c) { c.advance(0s); }, news},
      {"a send",
       [](cs::testing::Conn& c) {
         c.parked = "heartbeat";
         c.advance(0s);
       },
       {"sent"}},
      {"an offer",
       [](cs::testing::Conn& c) {
         c.advance(0s);
         c.media = cs::testing::MediaMode::Never;
         c.message(protocol::Offer{"v=0", std::nullopt});
       },
       {"offered", "timeout"}},
      {"the media's end",
       [](cs::testing::Conn& c) {
         c.advance(0s);
         c.park_media_end = true;
         c.message(protocol::Bye{});
       },
       {"media ended"}},
  };
  for (const auto& c : cases) {
    for (const auto& [name, input] : turns::inputs()) {
      SCOPED_TRACE(fmt::format("awaiting {}, fed {}", c.awaited, name));
      RoomFixture f;
      auto conn = f.paired();
      c.setup(*conn);
      ASSERT_FALSE(conn->done);
      conn->logs.clear();
      conn->feed(input);
      const bool out_of_turn = !conn->logs.empty() && conn->logs.front().ends_with("of turn");
      EXPECT_EQ(out_of_turn, !c.in_turn.contains(name)) << fmt::format("{}", conn->logs);
      if (out_of_turn) {
        EXPECT_TRUE(conn->done);
        EXPECT_FALSE(f.room->busy());
      }
    }
  }
}

}  // namespace
