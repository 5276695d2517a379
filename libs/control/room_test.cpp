// What presenters share: permits, superseding, the seat's hold and the
// reports of refusals, through the room's transitions only.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "control/testing/fixture.hpp"

namespace cs = control::server;
using cs::testing::hello;
using cs::testing::resume_hello;
using cs::testing::RoomFixture;
using session::End;
using namespace std::chrono_literals;

namespace {

cs::IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// The session token a PakeOk handed out.
pairing::Key token_of(const protocol::PakeOk& ok) {
  pairing::Key token{};
  std::copy_n(ok.token.bytes.begin(), std::min(ok.token.bytes.size(), token.size()), token.begin());
  return token;
}

// Eight idle connections from one host no longer hold every permit: an
// address holds two at most, and the rest stay for other presenters.
TEST(Room, NoAddressHoldsMoreThanTwoPermits) {
  auto room = cs::Room::create({});
  std::vector<cs::Room::Permit> held;
  for (int i = 0; i < 8; ++i) {
    if (auto p = room->take_permit(ip("192.0.2.1"))) {
      held.push_back(std::move(*p));
    }
  }
  EXPECT_EQ(held.size(), 2u);
  EXPECT_FALSE(room->take_permit(ip("::ffff:192.0.2.1")));  // the same host
  for (const char* other : {"192.0.2.2", "192.0.2.3", "192.0.2.4"}) {
    for (int i = 0; i < 2; ++i) {
      auto p = room->take_permit(ip(other));
      ASSERT_TRUE(p);
      held.push_back(std::move(*p));
    }
  }
  EXPECT_EQ(cs::testing::free_permits(*room), 0u);
  EXPECT_FALSE(room->take_permit(ip("192.0.2.9")));  // the ninth, as before
  held.front().release();                            // 192.0.2.1 holds one now
  auto again = room->take_permit(ip("192.0.2.1"));
  ASSERT_TRUE(again);
  held.push_back(std::move(*again));
  EXPECT_FALSE(room->take_permit(ip("192.0.2.9")));
  held.clear();
  EXPECT_EQ(cs::testing::free_permits(*room), 8u);
}

// Browsers whose address the gateway didn't give arrive as 0.0.0.0 (or ::):
// they share no address's share, only the eight in all, and their permits go
// back like any other.
TEST(Room, AnUnknownAddressCountsOnlyAgainstTheTotal) {
  auto room = cs::Room::create({});
  std::vector<cs::Room::Permit> held;
  for (int i = 0; i < 4; ++i) {
    for (const char* unknown : {"0.0.0.0", "::"}) {
      auto p = room->take_permit(ip(unknown));
      ASSERT_TRUE(p) << unknown << " " << i;
      held.push_back(std::move(*p));
    }
  }
  EXPECT_EQ(cs::testing::free_permits(*room), 0u);
  EXPECT_FALSE(room->take_permit(ip("0.0.0.0")));
  EXPECT_FALSE(room->take_permit(ip("192.0.2.1")));
  held.resize(1);
  EXPECT_EQ(cs::testing::free_permits(*room), 7u);
  for (int i = 0; i < 2; ++i) {
    auto p = room->take_permit(ip("192.0.2.1"));
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(room->take_permit(ip("192.0.2.1")));  // a known address keeps its cap
  held.clear();
  EXPECT_EQ(cs::testing::free_permits(*room), 8u);
}

TEST(Room, RefusalsAreReportedOncePerAddressAndMinute) {
  auto room = cs::Room::create({});
  const base::Instant t0 = base::Instant{} + 1h;
  const auto reported = [&](const char* kind, const char* from, base::Duration after) {
    return room->pass(kind, ip(from), t0 + after).has_value();
  };
  EXPECT_TRUE(reported("refused", "192.0.2.1", 0s));
  EXPECT_FALSE(reported("refused", "::ffff:192.0.2.1", 1s));
  EXPECT_TRUE(reported("locked_out", "192.0.2.1", 1s));
  EXPECT_TRUE(reported("refused", "192.0.2.2", 2s));
  EXPECT_FALSE(reported("refused", "192.0.2.1", 59s));
  EXPECT_TRUE(reported("refused", "192.0.2.1", 60s));
  EXPECT_FALSE(reported("refused", "192.0.2.2", 61s));
  EXPECT_TRUE(reported("refused", "192.0.2.2", 62s));
}

// The cap per address holds on the control port, where the address is the
// TCP peer: an IPv6 host counts by its /64. Browser presenters share only
// the room's total, since a whole office may come through one address.
TEST(Room, TheCapPerAddressIsForDirectConnectionsOnly) {
  auto room = cs::Room::create({});
  std::vector<cs::Room::Permit> held;
  for (const char* a : {"2001:db8::1", "2001:db8::2"}) {
    auto p = room->take_permit(ip(a));
    ASSERT_TRUE(p) << a;
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(room->take_permit(ip("2001:db8::3")));  // the same /64
  auto next = room->take_permit(ip("2001:db8:0:1::1"));
  ASSERT_TRUE(next);
  held.push_back(std::move(*next));
  for (int i = 0; i < 5; ++i) {
    auto p = room->take_permit();
    ASSERT_TRUE(p) << i;
    held.push_back(std::move(*p));
  }
  EXPECT_EQ(cs::testing::free_permits(*room), 0u);
  EXPECT_FALSE(room->take_permit());  // the ninth browser
  held.resize(2);
  EXPECT_EQ(cs::testing::free_permits(*room), 6u);
  EXPECT_FALSE(room->take_permit(ip("2001:db8::4")));  // the /64 still holds two
}

// Resumes A -> B -> C while A and B still run: each superseded session ends
// when it looks, whatever number the signal carries last; C runs on.
TEST(Superseding, IsExactPerConnection) {
  RoomFixture f;
  auto h = hello();
  h.resumes = true;
  pairing::Key key{};
  auto a = f.conn();
  a->message(h);
  a->message(RoomFixture::replies(*a, f.code(), std::vector<std::uint8_t>(32, 5), &key));
  const auto& ok = std::get<protocol::PakeOk>(a->sent.back());
  const auto resume = [&](std::uint8_t b) {
    cs::testing::ConnOptions o;
    o.binding = std::vector<std::uint8_t>(32, b);
    const auto r = resume_hello(key, token_of(ok), o.binding);
    auto c = f.conn(std::move(o));
    c->message(r);
    EXPECT_EQ(c->sent_types(), std::vector<std::string>{"resume_ok"});
    return c;
  };
  auto signal = f.room->supersede_signal();
  auto b = resume(6);
  auto c = resume(7);  // proves the first key again: B never passed on its next key
  EXPECT_EQ(signal.get_and_mark(), b->core.conn());
  a->superseded();
  b->superseded();
  c->superseded();
  ASSERT_TRUE(a->done && b->done);
  EXPECT_EQ(a->done->end, End::Disconnected);
  EXPECT_EQ(b->done->end, End::Disconnected);
  EXPECT_FALSE(c->done);
  for (const auto* old : {a.get(), b.get()}) {
    EXPECT_EQ(old->logs.back(), "control: 192.0.2.5: superseded by its resumed connection");
    EXPECT_TRUE(old->audits_of("session_ended").empty());
    EXPECT_TRUE(old->media_calls.empty());
    EXPECT_TRUE(old->sent_types().back() != "bye");
  }
  EXPECT_TRUE(f.room->busy());
  c->message(protocol::Bye{});
  EXPECT_FALSE(f.room->busy());
  EXPECT_EQ(c->media_calls, std::vector<std::string>{"stop"});
}

// A connection that a resume took over ends without touching the room, even
// when the resumed connection has ended for good before the old one noticed.
TEST(Superseding, ASupersededConnectionNeverEndsTheRoomsSession) {
  RoomFixture f;
  auto h = hello();
  h.resumes = true;
  pairing::Key key{};
  auto a = f.conn();
  a->message(h);
  a->message(RoomFixture::replies(*a, f.code(), std::vector<std::uint8_t>(32, 5), &key));
  a->parked = "heartbeat";  // A is stuck in its first heartbeat
  a->advance(0s);
  cs::testing::ConnOptions o;
  o.binding = std::vector<std::uint8_t>(32, 6);
  const auto r = resume_hello(
      key, token_of(std::get<protocol::PakeOk>(a->sent[a->sent.size() - 2])), o.binding);
  auto b = f.conn(std::move(o));
  b->message(r);
  b->message(protocol::Bye{});  // B leaves for good while A still hangs
  ASSERT_TRUE(b->done);
  EXPECT_EQ(b->done->end, End::ClientLeft);
  a->release_send(End::Disconnected);
  ASSERT_TRUE(a->done);
  EXPECT_EQ(a->done->end, End::Disconnected);
  EXPECT_TRUE(a->media_calls.empty());
  EXPECT_EQ(b->media_calls, std::vector<std::string>{"stop"});
  EXPECT_EQ(a->logs.back(), "control: 192.0.2.5: superseded by its resumed connection");
  EXPECT_EQ(
      std::count(b->events.begin(), b->events.end(), R"({"event":"ended","reason":"client_left"})"),
      1);
  EXPECT_TRUE(std::none_of(a->events.begin(), a->events.end(), [](const std::string& e) {
    return e.starts_with(R"({"event":"ended")");
  }));
}

// A held seat ends when its hold runs out, at once when the room's
// end-session count is no longer the one its session counted from, and not
// at all when its presenter came back meanwhile.
TEST(Hold, AHeldSeatEndsByTimeOrByTheRoom) {
  constexpr std::uint64_t kBase = 4;  // the session's count
  struct Case {
    const char* name;
    std::optional<std::uint64_t> ends;  // the room's count, told at 62 s
    bool came_back;
    std::optional<End> end;  // none: nothing happens
  } cases[] = {
      {"runs_out", std::nullopt, false, End::HeartbeatLost},
      {"count_unchanged", kBase, false, End::HeartbeatLost},
      {"ended_by_room", kBase + 1, false, End::EndedByRoom},
      {"came_back", std::nullopt, true, std::nullopt},
      {"came_back_then_ended", kBase + 1, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    const base::Instant started = f.clock.now();
    ASSERT_TRUE(f.room->claim(4));
    f.room->seat(cs::Seat{{pairing::Key{1}}, started, 4, pairing::Key{2}, std::nullopt});
    EXPECT_EQ(f.room->after(4, End::HeartbeatLost, f.clock.now()).kind, cs::Room::AfterKind::Held);
    f.clock.advance(3s);
    cs::Hold hold(*f.room, cs::out::StartHold{4, f.clock.now() + 60s, kBase});
    if (c.came_back) {
      const std::vector<std::uint8_t> binding(32, 1);
      const auto back = resume_hello(pairing::Key{1}, pairing::Key{2}, binding).resume;
      EXPECT_TRUE(f.room->commit_resume(back->session.bytes, back->mac.bytes, binding, 5));
    }
    f.clock.advance(59s);
    hold.handle_timeout(f.clock.now());
    EXPECT_FALSE(hold.done());
    if (c.ends) {
      hold.handle_room_ends(*c.ends, f.clock.now());
    }
    if (!hold.done()) {
      f.clock.advance(1s);
      hold.handle_timeout(f.clock.now());
    }
    EXPECT_TRUE(hold.done());
    std::vector<std::string> outputs;
    while (auto o = hold.poll_output()) {
      if (auto* l = std::get_if<cs::out::Log>(&*o)) {
        outputs.push_back(l->text);
      } else if (auto* a = std::get_if<cs::out::Audit>(&*o)) {
        json::Writer w;
        w.value(a->fields);
        outputs.push_back(a->event + " " + w.take());
      } else if (auto* e = std::get_if<cs::out::Emit>(&*o)) {
        outputs.push_back(cs::testing::event_json(e->event));
      } else if (std::holds_alternative<cs::out::StopMedia>(*o)) {
        outputs.push_back("stop");
      }
    }
    if (!c.end) {
      EXPECT_TRUE(outputs.empty());
      EXPECT_TRUE(f.room->busy());
      continue;
    }
    const auto secs = c.end == End::EndedByRoom ? 62 : 63;
    EXPECT_EQ(
        outputs,
        (std::vector<std::string>{
            fmt::format("held session ended ({}; not resumed)", session::display(*c.end)), "stop",
            fmt::format(R"(session_ended {{"conn":4,"reason":"{}","resumed":false,)"
                        R"("duration_secs":{}}})",
                        session::name(*c.end), secs),
            fmt::format(R"({{"event":"ended","reason":"{}"}})", session::name(*c.end))}));
    EXPECT_FALSE(f.room->busy());
  }
}

}  // namespace
