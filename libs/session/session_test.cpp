/*
 * Replays sessions on invented instants, so hours of session time need no waiting and limits can
 * be checked to the nanosecond. Most timing rules are written as timelines: lists of steps that
 * one loop applies to a fresh session with the default limits of 30 s for pairing, 10 s for the
 * heartbeat and 120 s for not sharing. Separate tests cover state changes, limits changed in
 * mid-session, limits too large for the clock and the texts of the enums.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session/session.hpp"

namespace session {
namespace {

using namespace std::chrono_literals;
using protocol::ShareState;

// Instants are offsets from a fixed origin, so each case reads as a timeline.
const base::Instant kOrigin = base::Instant{} + std::chrono::hours(1);
// Turns a timeline offset into an instant; at(0s) is the moment the timeline sessions are created.
base::Instant at(base::Duration d) { return kOrigin + d; }

// One step of a timeline: do something at an instant, or check the session.
struct Paired {};
struct Heard {};
// Reports a share state. This does not count as being heard, so timelines add Heard steps where
// the heartbeat has to be kept alive.
struct Share {
  ShareState share;
};
struct Expect {
  std::optional<End> end;  // check() at the step's instant
};
struct Deadline {
  base::Duration want;  // deadline() as an offset from the origin
};
// Steps run in list order, which need not be time order: check() and deadline() change nothing, so
// a timeline may look ahead and then go back. For a Deadline step `when` only labels a failure.
struct Step {
  base::Duration when;
  std::variant<Paired, Heard, Share, Expect, Deadline> what;
};

struct Timeline {
  std::string name;
  std::vector<Step> steps;
};

TEST(Session, Timelines) {
  // Limits are probed on both sides, 1 ns before and exactly at the instant, because reaching a
  // limit already counts. In the third case pairing at 5 s starts both clocks: the last message at
  // 120 s would allow silence until 130 s, but not sharing ends at 5 + 120 = 125 s. In the tie
  // case the last message at 110 s and pairing at 0 s both give 120 s.
  const Timeline cases[] = {
      {"pairing ends exactly at created + pairing",
       {{30s - 1ns, Expect{std::nullopt}},
        {30s, Expect{End::PairingTimeout}},
        {0s, Deadline{30s}}}},
      {"silence before pairing is not a lost heartbeat",
       {{29s, Expect{std::nullopt}}, {29s, Deadline{30s}}}},
      {"just paired: heartbeat deadline, then not sharing at 120 s despite heartbeats",
       {{5s, Paired{}},
        {5s, Deadline{15s}},
        {15s - 1ns, Expect{std::nullopt}},
        {10s, Heard{}},
        {20s, Heard{}},
        {30s, Heard{}},
        {40s, Heard{}},
        {50s, Heard{}},
        {60s, Heard{}},
        {70s, Heard{}},
        {80s, Heard{}},
        {90s, Heard{}},
        {100s, Heard{}},
        {110s, Heard{}},
        {120s, Heard{}},
        {120s, Deadline{125s}},
        {125s - 1ns, Expect{std::nullopt}},
        {125s, Expect{End::NotSharing}}}},
      {"presenting is ended only by the heartbeat rule",
       {{0s, Paired{}},
        {1s, Heard{}},
        {1s, Share{ShareState::Sharing}},
        {1s, Deadline{11s}},
        {10s, Expect{std::nullopt}},
        {11s, Expect{End::HeartbeatLost}}}},
      {"switching between paused and not_sharing does not restart the clock",
       {{0s, Paired{}},
        {0s, Share{ShareState::Sharing}},
        {0s, Share{ShareState::Paused}},
        {5s, Heard{}},
        {60s, Share{ShareState::NotSharing}},
        {60s, Heard{}},
        {110s, Heard{}},
        {119s, Heard{}},
        {119s, Deadline{120s}},
        {120s - 1ns, Expect{std::nullopt}},
        {120s, Expect{End::NotSharing}}}},
      {"sharing again clears the clock; a later pause starts a new one",
       {{0s, Paired{}},
        {0s, Share{ShareState::Sharing}},
        {0s, Share{ShareState::Paused}},
        {100s, Heard{}},
        {100s, Share{ShareState::Sharing}},
        {109s, Heard{}},
        {118s, Heard{}},
        {127s, Heard{}},
        {127s, Expect{std::nullopt}},
        {136s, Heard{}},
        {145s, Heard{}},
        {150s, Heard{}},
        {150s, Share{ShareState::Paused}},
        {150s, Deadline{160s}},
        {160s, Heard{}},
        {260s, Heard{}},
        {269s, Heard{}},
        {269s, Deadline{270s}},
        {270s - 1ns, Expect{std::nullopt}},
        {270s, Expect{End::NotSharing}}}},
      {"heartbeat wins a tie with not sharing",
       {{0s, Paired{}},
        {110s, Heard{}},
        {110s, Deadline{120s}},
        {120s, Expect{End::HeartbeatLost}}}},
      {"both limits passed gives heartbeat lost",
       {{0s, Paired{}}, {500s, Expect{End::HeartbeatLost}}}},
  };
  for (const Timeline& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each timeline, so no instant carries over from the case before.
    Session s(Timeouts{}, kOrigin);
    for (const Step& step : c.steps) {
      const base::Instant t = at(step.when);
      if (std::holds_alternative<Paired>(step.what)) {
        ASSERT_TRUE(s.paired(t).has_value());
      } else if (std::holds_alternative<Heard>(step.what)) {
        // Accepted however late it comes: a gap such as 160 s to 260 s ends nothing, because the
        // rules are applied only when check() is called.
        s.heard(t);
      } else if (const auto* share = std::get_if<Share>(&step.what)) {
        ASSERT_TRUE(s.set_share(share->share, t).has_value());
      } else if (const auto* expect = std::get_if<Expect>(&step.what)) {
        EXPECT_EQ(s.check(t), expect->end) << "at " << step.when.count() << " ns";
      } else if (const auto* deadline = std::get_if<Deadline>(&step.what)) {
        EXPECT_EQ(s.deadline(), at(deadline->want)) << "at " << step.when.count() << " ns";
        // Sleeping until the deadline always finds an end there.
        EXPECT_TRUE(s.check(s.deadline()).has_value());
      }
    }
  }
}

TEST(Session, ShareTransitions) {
  Session s(Timeouts{}, kOrigin);
  EXPECT_EQ(s.state(), State::Pairing);

  // Before pairing a share report is refused and leaves the state alone.
  const auto early = s.set_share(ShareState::Sharing, at(1s));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), Unexpected{State::Pairing});
  EXPECT_EQ(early.error().debug(), "Unexpected(Pairing)");
  EXPECT_EQ(s.state(), State::Pairing);

  ASSERT_TRUE(s.paired(at(2s)).has_value());
  EXPECT_EQ(s.state(), State::Connected);
  EXPECT_EQ(s.last_seen(), at(2s));
  EXPECT_EQ(s.not_sharing_since(), at(2s));

  const auto again = s.paired(at(3s));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().debug(), "Unexpected(Connected)");
  // The refused second pairing at 3 s must not refresh the heartbeat, which still counts from 2 s.
  EXPECT_EQ(s.last_seen(), at(2s));

  struct Case {
    ShareState share;
    std::optional<State> changed;
    State state;
    // When the not-sharing clock started, as an offset; none while presenting.
    std::optional<base::Duration> since;
  };
  // The rows build on each other in one session, all reported at 10 s. The first keeps the 2 s set
  // by pairing because that clock is already running; Sharing clears it, so the next Paused starts
  // it anew at 10 s.
  const Case steps[] = {
      {ShareState::NotSharing, std::nullopt, State::Connected, 2s},
      {ShareState::Sharing, State::Presenting, State::Presenting, std::nullopt},
      {ShareState::Sharing, std::nullopt, State::Presenting, std::nullopt},
      {ShareState::Paused, State::Paused, State::Paused, 10s},
      {ShareState::Paused, std::nullopt, State::Paused, 10s},
      {ShareState::NotSharing, State::Connected, State::Connected, 10s},
      {ShareState::Sharing, State::Presenting, State::Presenting, std::nullopt},
      {ShareState::NotSharing, State::Connected, State::Connected, 10s},
  };
  for (const Case& c : steps) {
    const auto got = s.set_share(c.share, at(10s));
    ASSERT_TRUE(got.has_value());
    // `changed` is the new state only when it differs from the one before, so repeating Sharing or
    // Paused gives none.
    EXPECT_EQ(*got, c.changed) << protocol::debug_name(c.share);
    EXPECT_EQ(s.state(), c.state);
    EXPECT_EQ(s.not_sharing_since(), c.since ? std::optional(at(*c.since)) : std::nullopt);
    EXPECT_EQ(s.last_seen(), at(2s)) << "set_share must not count as heard";
  }
}

TEST(Session, LoweredHeartbeatEndsASilentSessionAtTheNextCheck) {
  Session s(Timeouts{}, kOrigin);
  ASSERT_TRUE(s.paired(at(0s)).has_value());
  ASSERT_TRUE(s.set_share(ShareState::Sharing, at(0s)).has_value());
  EXPECT_EQ(s.check(at(8s)), std::nullopt);
  s.set_timeouts(Timeouts::from_secs(30, 6, 120));
  // Limits are applied when asked, not stored as end times: 8 s of silence was within 10 s but is
  // past the new 6 s.
  EXPECT_EQ(s.check(at(8s)), End::HeartbeatLost);
  // The deadline may already lie in the past after a limit is lowered; at 8 s the owner gets 6 s.
  EXPECT_EQ(s.deadline(), at(6s));
}

TEST(Session, LimitsBeyondTheClockAreNeverReached) {
  constexpr auto huge = std::numeric_limits<std::uint64_t>::max();
  // Just below max(), the value that deadline() uses for "never", and so the latest ordinary
  // instant to test.
  const base::Instant far = base::Instant::max() - 1ns;

  // Saturated limits: from settings values that overflow the clock.
  Session s(Timeouts::from_secs(huge, 10'000'000'000ULL, huge), kOrigin);
  EXPECT_EQ(s.check(far), std::nullopt);
  EXPECT_EQ(s.deadline(), base::Instant::max());
  ASSERT_TRUE(s.paired(at(0s)).has_value());
  EXPECT_EQ(s.check(far), std::nullopt);
  EXPECT_EQ(s.deadline(), base::Instant::max());

  // A limit the clock can hold, but not when added to the instant.
  const base::Instant late = base::Instant::max() - std::chrono::hours(1);
  // Only one hour is left on the clock, so adding 2 hours overflows while adding 10 s does not.
  Session t(Timeouts{std::chrono::hours(2), 10s, std::chrono::hours(2)}, late);
  EXPECT_EQ(t.check(far), std::nullopt);
  EXPECT_EQ(t.deadline(), base::Instant::max());
  ASSERT_TRUE(t.paired(late).has_value());
  // The heartbeat still applies; the unrepresentable not-sharing limit does not.
  EXPECT_EQ(t.deadline(), late + 10s);
  // Now the heartbeat limit leaves the clock too: far - 5 s + 10 s lies past max(), so neither
  // rule can end the session any more.
  t.heard(far - 5s);
  EXPECT_EQ(t.check(far), std::nullopt);
  EXPECT_EQ(t.deadline(), base::Instant::max());
}

TEST(Session, DefaultsAndFromSecs) {
  const Timeouts d;
  // Ties the defaults written in the struct to the same numbers given as whole seconds.
  EXPECT_EQ(d, Timeouts::from_secs(30, 10, 120));
  EXPECT_EQ(d.heartbeat, 10s);
}

TEST(End, NamesAndDisplayTexts) {
  struct Case {
    End end;
    std::string_view name;
    std::string_view display;
  };
  // Lists every End value, so a row missing or out of order in the text table shows up here.
  const Case cases[] = {
      {End::PairingTimeout, "pairing_timeout", "pairing timed out"},
      {End::PairingFailed, "pairing_failed", "pairing failed"},
      {End::Busy, "busy", "room busy"},
      {End::HeartbeatLost, "heartbeat_lost", "heartbeat lost"},
      {End::NotSharing, "not_sharing", "not sharing for too long"},
      {End::ClientLeft, "client_left", "client disconnected"},
      {End::Disconnected, "disconnected", "connection lost"},
      {End::ProtocolError, "protocol_error", "protocol error"},
      {End::EndedByRoom, "ended_by_room", "ended by the room"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(c.end), c.name);
    EXPECT_EQ(display(c.end), c.display);
    // Formatting an End through fmt must give its display text, not its log name.
    EXPECT_EQ(fmt::format("({})", c.end), fmt::format("({})", c.display));
  }
  EXPECT_EQ(debug_name(State::Pairing), "Pairing");
  EXPECT_EQ(debug_name(State::Connected), "Connected");
  EXPECT_EQ(debug_name(State::Presenting), "Presenting");
  EXPECT_EQ(debug_name(State::Paused), "Paused");
}

}  // namespace
}  // namespace session
