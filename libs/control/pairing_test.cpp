// The pairing handshake of the presenter core, on a fake clock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "base/system.hpp"
#include "control/testing/fixture.hpp"
#include "pairing/resume.hpp"

namespace cs = control::server;
using cs::testing::hello;
using cs::testing::resume_hello;
using cs::testing::RoomFixture;
using media_types::codec::VideoCodec;
using session::End;
using namespace std::chrono_literals;

namespace {

using Holds = std::vector<std::tuple<std::uint64_t, base::Instant, std::uint64_t>>;

std::uint64_t whole_secs(base::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

const auto kIp = boost::asio::ip::make_address("192.0.2.5");

// Five wrong codes from `ip`, as five attempts would leave them.
void lock_out(cs::Room& room, const cs::IpAddress& ip, base::Instant now) {
  for (int i = 0; i < 5; ++i) {
    auto guess = room.start_guess(ip, now);
    ASSERT_TRUE(guess.has_value());
    (void)room.wrong_code(std::move(*guess), 0, now);
  }
}

protocol::Hello with(protocol::Version v, std::vector<VideoCodec> codecs = {VideoCodec::Vp8}) {
  protocol::Hello h = hello();
  h.version = v;
  h.video_codecs = std::move(codecs);
  return h;
}

protocol::Hello with_resume(protocol::Hello h) {
  h.resume = protocol::Resume{protocol::Hex{std::vector<std::uint8_t>(32, 1)},
                              protocol::Hex{std::vector<std::uint8_t>(32, 2)}};
  return h;
}

using Setup = std::function<void(RoomFixture&)>;
void nothing(RoomFixture&) {}
void locked(RoomFixture& f) { lock_out(*f.room, kIp, f.clock.now()); }
void busy(RoomFixture& f) { EXPECT_TRUE(f.room->claim(77)); }

// A Hello refused before any code is proved: the one message sent, in debug
// form (empty: Pake), and the end and reason recorded.
struct Refusal {
  const char* name;
  Setup setup;
  protocol::Message first;
  bool browser;
  std::string sent;
  End end;
  std::optional<std::string_view> reason;
};

void expect_refused(const Refusal& c) {
  SCOPED_TRACE(c.name);
  RoomFixture f;
  f.shared->set_undecodable({{VideoCodec::Vp8, "unused"}, {VideoCodec::H264, "no decoder"}});
  c.setup(f);
  cs::testing::ConnOptions o;
  if (c.browser) {
    o.browser = std::vector<std::uint8_t>{'g', 'w'};
  }
  auto conn = f.conn(std::move(o));
  conn->message(c.first);
  conn->advance(30s);  // the pairing limit
  ASSERT_TRUE(conn->done);
  EXPECT_EQ(conn->done->end, c.end);
  // Bye after the ends that call for one.
  auto sent = conn->sent;
  if (!sent.empty() && std::holds_alternative<protocol::Bye>(sent.back())) {
    EXPECT_TRUE(c.end == End::ProtocolError || c.end == End::PairingTimeout);
    sent.pop_back();
  }
  ASSERT_EQ(sent.size(), 1u);
  if (c.sent.empty()) {
    EXPECT_EQ(protocol::type_name(sent[0]), "pake");
  } else {
    EXPECT_EQ(protocol::debug(sent[0]), c.sent);
  }
  const auto failed = conn->audits_of("pairing_failed");
  ASSERT_EQ(failed.size(), 1u);
  const std::string reason(c.reason ? *c.reason : session::name(c.end));
  EXPECT_NE(failed[0].find("\"reason\":\"" + reason + "\""), std::string::npos) << failed[0];
  EXPECT_EQ(failed[0].find("client_name") != std::string::npos,
            std::holds_alternative<protocol::Hello>(c.first));
  EXPECT_EQ(failed[0].find("\"locked_out_secs\":60") != std::string::npos,
            c.reason == "locked_out");
  if (c.reason == "no_common_codec") {
    EXPECT_EQ(conn->logs, std::vector<std::string>{
                              "control: 192.0.2.5: refused: No video format in common: this "
                              "computer can send h264, and this room can show vp8. This room "
                              "can't show h264: no decoder"});
  }
}

// The checks of the handshake before any code is proved, in their order:
// Hello, version, codec, resume, busy, lock-out.
TEST(Pairing, RefusalsComeInTheirOrder) {
  const Refusal cases[] = {
      {"not_hello", nothing, protocol::Heartbeat{}, false,
       "Error { code: UnexpectedMessage, message: \"expected hello\" }", End::ProtocolError,
       std::nullopt},
      {"newer_major", nothing, with({2, 0}), false,
       "Error { code: IncompatibleVersion, message: \"This room uses protocol 1.5 and the client "
       "uses 2.0. Update the room server.\" }",
       End::ProtocolError, "incompatible_version"},
      {"older_major", nothing, with({0, 9}), false,
       "Error { code: IncompatibleVersion, message: \"This room uses protocol 1.5 and the client "
       "uses 0.9. Update the client.\" }",
       End::ProtocolError, "incompatible_version"},
      {"any_minor", nothing, with({1, 99}), false, "", End::PairingTimeout, std::nullopt},
      {"no_codec", nothing, with({1, 5}, {VideoCodec::H264}), false,
       "Error { code: NoCommonCodec, message: \"No video format in common: this computer can "
       "send h264, and this room can show vp8. This room can't show h264: no decoder\" }",
       End::ProtocolError, "no_common_codec"},
      {"browser_resume", nothing, with_resume(with({1, 5})), true,
       "Error { code: ResumeFailed, message: \"Only apps can resume a session.\" }",
       End::ProtocolError, std::nullopt},
      {"busy", busy, with({1, 5}), false, "Busy", End::Busy, std::nullopt},
      {"locked_out", locked, with({1, 5}), false,
       "PakeFail { reason: LockedOut, retry_after_secs: Some(60) }", End::PairingFailed,
       "locked_out"},
      {"version_before_lock_out", locked, with({3, 0}), false,
       "Error { code: IncompatibleVersion, message: \"This room uses protocol 1.5 and the client "
       "uses 3.0. Update the room server.\" }",
       End::ProtocolError, "incompatible_version"},
      {"busy_before_lock_out",
       [](RoomFixture& f) {
         locked(f);
         busy(f);
       },
       with({1, 5}), false, "Busy", End::Busy, std::nullopt},
      {"resume_not_busy", busy, with_resume(with({1, 5})), false,
       "Error { code: ResumeFailed, message: \"The room can't take this presenter back: the "
       "session has ended.\" }",
       End::PairingFailed, "resume_failed"},
  };
  for (const auto& c : cases) {
    expect_refused(c);
  }
}

// `count` replies of `packet_size` bytes that prove no code.
protocol::Message replies(std::size_t count, std::size_t packet_size) {
  protocol::Pake p;
  for (std::size_t i = 0; i < count; ++i) {
    p.replies.push_back({protocol::Hex{std::vector<std::uint8_t>(packet_size, 0x42)},
                         protocol::Hex{std::vector<std::uint8_t>(32, 0x17)}});
  }
  return protocol::Message{p};
}

// `n` wrong codes before the attempt, from `ip` or one each from as many
// other addresses.
Setup fail_before(std::optional<cs::IpAddress> ip, int n) {
  return [ip, n](RoomFixture& f) {
    const auto generation =
        f.shared->with_rotator([](pairing::code::CodeRotator& r) { return r.generation(); });
    for (int i = 0; i < n; ++i) {
      const auto from =
          ip ? *ip : boost::asio::ip::make_address(fmt::format("198.51.100.{}", i + 1));
      auto guess = f.room->start_guess(from, f.clock.now());
      ASSERT_TRUE(guess.has_value());
      (void)f.room->wrong_code(std::move(*guess), generation, f.clock.now());
    }
  };
}
const std::optional<cs::IpAddress> kOthers;
const std::string kWrong = "PakeFail { reason: WrongCode, retry_after_secs: None }";

// Replies after the candidates that pair nothing: what is sent back, the
// end and reason recorded, the lines, and whether the code was replaced.
struct NoPairing {
  const char* name;
  Setup setup;
  protocol::Message second;
  bool rotate_meanwhile;
  std::string sent;
  End end;
  std::optional<std::string_view> reason;
  std::vector<std::string> logs;
  bool replaced;
};

void expect_no_pairing(const NoPairing& c) {
  SCOPED_TRACE(c.name);
  RoomFixture f;
  c.setup(f);
  const auto generation = [&] {
    return f.shared->with_rotator([](pairing::code::CodeRotator& r) { return r.generation(); });
  };
  const std::uint64_t before = generation();
  auto conn = f.conn();
  conn->message(hello());
  if (c.rotate_meanwhile) {
    f.shared->with_rotator(
        [&](pairing::code::CodeRotator& r) { r.rotate(f.clock.now(), std::nullopt); });
  }
  conn->message(c.second);
  ASSERT_TRUE(conn->done);
  EXPECT_EQ(conn->done->end, c.end);
  ASSERT_GE(conn->sent.size(), 2u);
  const auto* pake = std::get_if<protocol::Pake>(&conn->sent[0]);
  ASSERT_TRUE(pake);
  EXPECT_EQ(pake->candidates.size(), 1u);
  EXPECT_EQ(pake->candidates[0].bytes.size(), 48u);
  EXPECT_EQ(protocol::debug(conn->sent[1]), c.sent);
  const auto failed = conn->audits_of("pairing_failed");
  ASSERT_EQ(failed.size(), 1u);
  const std::string reason(c.reason ? *c.reason : session::name(c.end));
  EXPECT_NE(failed[0].find("\"reason\":\"" + reason + "\""), std::string::npos) << failed[0];
  EXPECT_EQ(conn->logs, c.logs);
  EXPECT_EQ(generation(), before + (c.rotate_meanwhile ? 1 : 0) + (c.replaced ? 1 : 0));
  EXPECT_EQ(conn->events, c.replaced ? std::vector<std::string>{R"({"event":"code_replaced"})"}
                                     : std::vector<std::string>{});
  EXPECT_EQ(conn->audits_of("code_rotated").size(), c.replaced ? 1u : 0u);
}

// After the candidates went out: replies that are out of place, malformed or
// wrong.
TEST(Pairing, RepliesThatDoNotPair) {
  const NoPairing cases[] = {
      {"not_pake",
       fail_before(kIp, 0),
       protocol::Heartbeat{},
       false,
       "Error { code: UnexpectedMessage, message: \"expected pake\" }",
       End::ProtocolError,
       std::nullopt,
       {},
       false},
      {"reply_count",
       fail_before(kIp, 0),
       replies(2, 32),
       false,
       "Error { code: Other, message: \"wrong number of pairing candidates\" }",
       End::ProtocolError,
       "pake_error",
       {},
       false},
      {"packet_size",
       fail_before(kIp, 0),
       replies(1, 31),
       false,
       "Error { code: Other, message: \"invalid pairing packet\" }",
       End::ProtocolError,
       "pake_error",
       {},
       false},
      {"wrong_code",
       fail_before(kIp, 0),
       replies(1, 32),
       false,
       kWrong,
       End::PairingFailed,
       "wrong_code",
       {"control: 192.0.2.5: wrong code"},
       false},
  };
  for (const auto& c : cases) {
    expect_no_pairing(c);
  }
}

// Wrong codes lock their address out at the fifth, and replace the code
// after too many only while it is still the code the attempt saw.
TEST(Pairing, WrongCodesLockOutAndReplaceTheCode) {
  const NoPairing cases[] = {
      {"fifth_wrong_code",
       fail_before(kIp, 4),
       replies(1, 32),
       false,
       "PakeFail { reason: WrongCode, retry_after_secs: Some(60) }",
       End::PairingFailed,
       "wrong_code",
       {"control: 192.0.2.5: wrong code; locked out for 60 s"},
       false},
      {"twentieth_wrong_code",
       fail_before(kOthers, 19),
       replies(1, 32),
       false,
       kWrong,
       End::PairingFailed,
       "wrong_code",
       {"control: too many wrong codes; code replaced", "control: 192.0.2.5: wrong code"},
       true},
      {"twentieth_against_a_replaced_code",
       fail_before(kOthers, 19),
       replies(1, 32),
       true,
       kWrong,
       End::PairingFailed,
       "wrong_code",
       {"control: 192.0.2.5: wrong code"},
       false},
  };
  for (const auto& c : cases) {
    expect_no_pairing(c);
  }
}

// The right code takes the room: PakeOk with the room's codecs, the audit
// line and the events in their order, a seat when the presenter asked for
// one; the next presenter meets a busy room. A PakeOk that can't be sent
// frees the room again.
TEST(Pairing, TheRightCodeTakesTheRoom) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "pake_ok_lost" : "pake_ok_sent");
    RoomFixture f;
    f.shared->set_codecs({VideoCodec::H264, VideoCodec::Vp8});
    auto h = hello();
    h.video_codecs = {VideoCodec::Vp8, VideoCodec::H264};
    h.resumes = true;
    auto conn = f.conn();
    if (lost) {
      conn->failing.insert("pake_ok");
    }
    conn->message(h);
    conn->message(RoomFixture::replies(*conn, f.code(), std::vector<std::uint8_t>(32, 5)));
    const auto& ok = std::get<protocol::PakeOk>(conn->sent.back());
    EXPECT_EQ(ok.video_codecs, (std::vector<VideoCodec>{VideoCodec::H264, VideoCodec::Vp8}));
    EXPECT_EQ(ok.resume_secs, 60u);
    EXPECT_EQ(ok.token.bytes.size(), 32u);
    if (lost) {
      ASSERT_TRUE(conn->done);
      EXPECT_EQ(conn->done->end, End::Disconnected);
      EXPECT_FALSE(f.room->busy());
      EXPECT_TRUE(conn->events.empty());
      continue;
    }
    EXPECT_FALSE(conn->done);
    EXPECT_TRUE(f.room->busy());
    EXPECT_EQ(conn->events, (std::vector<std::string>{
                                R"({"event":"paired","name":"p","os":"os","ip":"192.0.2.5",)"
                                R"("codec":"vp8","kind":"desktop"})",
                                R"({"event":"state","state":"connected"})"}));
    EXPECT_EQ(conn->audits_of("paired"),
              std::vector<std::string>{R"({"conn":1,"ip":"192.0.2.5","client_name":"p",)"
                                       R"("client_os":"os","client_kind":"desktop",)"
                                       R"("client_version":"1.5"})"});
    EXPECT_EQ(conn->logs,
              std::vector<std::string>{R"(control: 192.0.2.5: paired with "p" ("os"))"});
    EXPECT_EQ(conn->link_paired, 1);
    // The next presenter, whatever its code, meets a busy room.
    auto next = f.conn();
    next->message(hello());
    EXPECT_EQ(next->sent_types(), std::vector<std::string>{"busy"});
    EXPECT_EQ(next->done->end, End::Busy);
  }
}

// Two presenters prove the right code at the same time: exactly one gets
// the room, the other Busy.
TEST(Pairing, TwoRightCodesAtOnceGiveOneRoom) {
  RoomFixture f;
  auto a = f.conn();
  auto b = f.conn();
  a->message(hello());
  b->message(hello());
  const auto reply_b = RoomFixture::replies(*b, f.code(), std::vector<std::uint8_t>(32, 5));
  a->message(RoomFixture::replies(*a, f.code(), std::vector<std::uint8_t>(32, 5)));
  b->message(reply_b);
  EXPECT_EQ(a->sent_types().back(), "pake_ok");
  EXPECT_EQ(b->sent_types().back(), "busy");
  EXPECT_EQ(b->done->end, End::Busy);
}

// Eight attempts from one address at once: each counts toward the lock-out
// when its Hello arrives, so no more than five ever get candidates to guess
// against; the others are told Busy, and nobody is locked out before the
// fifth wrong code is judged.
TEST(Pairing, EightAttemptsAtOnceRunAtMostFiveGuesses) {
  RoomFixture f;
  std::vector<std::unique_ptr<cs::testing::Conn>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(f.conn());
    conns.back()->message(hello());
  }
  int guessing = 0;
  for (const auto& c : conns) {
    if (c->sent_types() == std::vector<std::string>{"pake"}) {
      ++guessing;
    } else {
      EXPECT_EQ(c->sent_types(), std::vector<std::string>{"busy"});
      EXPECT_EQ(c->done->end, End::Busy);
    }
  }
  EXPECT_EQ(guessing, 5);
  // Every wrong guess is judged; the one that reaches five locks as before.
  std::vector<std::string> verdicts;
  for (auto& c : conns) {
    if (!c->done) {
      protocol::Pake p;
      p.replies.push_back({protocol::Hex{std::vector<std::uint8_t>(32, 0x42)},
                           protocol::Hex{std::vector<std::uint8_t>(32, 0x17)}});
      c->message(p);
      verdicts.push_back(protocol::debug(c->sent.back()));
    }
  }
  ASSERT_EQ(verdicts.size(), 5u);
  EXPECT_EQ(verdicts.back(), "PakeFail { reason: WrongCode, retry_after_secs: Some(60) }");
}

// Browsers whose address the gateway didn't give all come as 0.0.0.0 and
// share one budget: the sixth at once is told Busy, not locked out, and once
// the others have gone without guessing the next one gets candidates.
TEST(Pairing, AttemptsPastTheBudgetWaitTheirTurnWithoutALockOut) {
  RoomFixture f;
  const auto browser = [&] {
    cs::testing::ConnOptions o;
    o.ip = boost::asio::ip::make_address("0.0.0.0");
    o.browser = std::vector<std::uint8_t>{'g', 'w'};
    auto c = f.conn(std::move(o));
    auto h = hello();
    h.client_kind = protocol::ClientKind::Browser;
    c->message(h);
    return c;
  };
  std::vector<std::unique_ptr<cs::testing::Conn>> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(browser());
    EXPECT_EQ(five.back()->sent_types(), std::vector<std::string>{"pake"});
  }
  for (int i = 0; i < 2; ++i) {
    auto sixth = browser();
    EXPECT_EQ(sixth->sent_types(), std::vector<std::string>{"busy"});
    EXPECT_EQ(sixth->done->end, End::Busy);
    const auto records = sixth->audits_of("pairing_failed");
    ASSERT_EQ(records.size(), i == 0 ? 1u : 0u);  // once a minute
    if (i == 0) {
      EXPECT_NE(records[0].find(R"("reason":"busy")"), std::string::npos) << records[0];
    }
  }
  for (auto& c : five) {
    c->link_end(End::Disconnected);
  }
  EXPECT_EQ(browser()->sent_types(), std::vector<std::string>{"pake"});
}

// An app that comes back after four wrong codes while its last attempt still
// waits to be judged is told Busy; the lock-out starts only when that fifth
// guess is judged wrong, and not at all when it is right.
TEST(Pairing, AReconnectBesideThePendingFifthGuessIsBusy) {
  for (const bool fifth_right : {false, true}) {
    SCOPED_TRACE(fifth_right ? "fifth right" : "fifth wrong");
    RoomFixture f;
    for (int i = 0; i < 4; ++i) {
      auto guess = f.room->start_guess(kIp, f.clock.now());
      ASSERT_TRUE(guess.has_value());
      (void)f.room->wrong_code(std::move(*guess), 0, f.clock.now());
    }
    auto pending = f.conn();
    pending->message(hello());
    ASSERT_EQ(pending->sent_types(), std::vector<std::string>{"pake"});
    auto again = f.conn();
    again->message(hello());
    EXPECT_EQ(again->sent_types(), std::vector<std::string>{"busy"});
    f.clock.advance(1s);
    if (fifth_right) {
      pending->message(RoomFixture::replies(*pending, f.code(), std::vector<std::uint8_t>(32, 5)));
      EXPECT_EQ(pending->sent_types().back(), "pake_ok");
      EXPECT_TRUE(f.room->start_guess(kIp, f.clock.now()).has_value());  // four wrong still
    } else {
      protocol::Pake wrong;
      wrong.replies.push_back({protocol::Hex{std::vector<std::uint8_t>(32, 0x42)},
                               protocol::Hex{std::vector<std::uint8_t>(32, 0x17)}});
      pending->message(wrong);
      EXPECT_EQ(protocol::debug(pending->sent.back()),
                "PakeFail { reason: WrongCode, retry_after_secs: Some(60) }");
      auto later = f.conn();
      later->message(hello());
      EXPECT_EQ(protocol::debug(later->sent.back()),
                "PakeFail { reason: LockedOut, retry_after_secs: Some(60) }");
    }
  }
}

// A direct connection that hasn't said Hello within five seconds of its
// accept gives its permit back; after the Hello the pairing limit rules.
TEST(Pairing, ADirectConnectionSaysHelloWithinFiveSeconds) {
  for (const bool greets : {false, true}) {
    SCOPED_TRACE(greets ? "greets at 4 s" : "silent");
    RoomFixture f;
    cs::testing::ConnOptions o;
    o.permit = f.room->take_permit(kIp);
    o.hello_by = f.clock.now() + cs::kHelloLimit;
    auto conn = f.conn(std::move(o));
    conn->advance(4s);
    if (greets) {
      conn->message(hello());
      conn->advance(25s);
      EXPECT_FALSE(conn->done);
      conn->advance(1s);
    } else {
      EXPECT_FALSE(conn->done);
      conn->advance(1s);
    }
    ASSERT_TRUE(conn->done);
    EXPECT_EQ(conn->done->end, End::PairingTimeout);
    EXPECT_EQ(conn->sent_types().back(), "bye");
    EXPECT_EQ(cs::testing::free_permits(*f.room), 8u);
    EXPECT_EQ(conn->audits_of("pairing_failed").size(), 1u);
  }
}

// Every refusal before pairing that a peer can repeat at will is written once
// per address, kind and minute; the next one written carries the count left
// out, in its record and its closing line. Wrong codes, which the lock-out
// bounds, are all written.
TEST(Pairing, RefusalsBeforePairingAreWrittenOncePerAddressKindAndMinute) {
  RoomFixture f;
  const auto attempt = [&](protocol::Message first, const char* from = "192.0.2.5") {
    cs::testing::ConnOptions o;
    o.ip = boost::asio::ip::make_address(from);
    auto c = f.conn(std::move(o));
    c->message(std::move(first));
    EXPECT_TRUE(c->done);
    const auto records = c->audits_of("pairing_failed");
    return std::tuple{records.empty() ? std::string("none") : records.at(0), c->done->quiet,
                      c->done->left_out};
  };
  auto old = hello();
  old.version = {0, 9};
  const auto none = std::tuple{std::string("none"), true, std::uint64_t{0}};
  EXPECT_FALSE(std::get<1>(attempt(old)));
  EXPECT_EQ(attempt(old), none);
  EXPECT_FALSE(std::get<1>(attempt(protocol::Heartbeat{})));  // another kind
  EXPECT_EQ(attempt(protocol::Heartbeat{}), none);
  EXPECT_FALSE(std::get<1>(attempt(old, "192.0.2.6")));  // another address
  f.clock.advance(59s);
  EXPECT_EQ(attempt(old), none);
  f.clock.advance(1s);
  const auto [record, quiet, left_out] = attempt(old);
  EXPECT_FALSE(quiet);
  EXPECT_EQ(left_out, 2u);
  EXPECT_NE(record.find(R"("reason":"incompatible_version","suppressed":2)"), std::string::npos)
      << record;
  // Wrong codes are judged by the limiter and written every time.
  for (int i = 0; i < 3; ++i) {
    auto c = f.conn();
    c->message(hello());
    protocol::Pake wrong;
    wrong.replies.push_back({protocol::Hex{std::vector<std::uint8_t>(32, 0x42)},
                             protocol::Hex{std::vector<std::uint8_t>(32, 0x17)}});
    c->message(wrong);
    EXPECT_EQ(c->audits_of("pairing_failed").size(), 1u) << i;
  }
}

// A refusal before pairing is recorded once per address and minute, its
// closing line likewise, so a flood of them can't push older records out of
// the audit log; other addresses and later minutes are recorded as before.
TEST(Pairing, LockOutRefusalsAreRecordedOncePerAddressAndMinute) {
  RoomFixture f;
  lock_out(*f.room, kIp, f.clock.now());
  const auto other = boost::asio::ip::make_address("192.0.2.6");
  lock_out(*f.room, other, f.clock.now());
  const auto attempt = [&](const cs::IpAddress& ip) {
    cs::testing::ConnOptions o;
    o.ip = ip;
    auto c = f.conn(std::move(o));
    c->message(hello());
    EXPECT_EQ(c->sent_types(), std::vector<std::string>{"pake_fail"});  // always answered
    return std::pair{c->audits_of("pairing_failed").size(), c->done->quiet};
  };
  EXPECT_EQ(attempt(kIp), std::pair(std::size_t{1}, false));
  EXPECT_EQ(attempt(kIp), std::pair(std::size_t{0}, true));
  EXPECT_EQ(attempt(other), std::pair(std::size_t{1}, false));
  f.clock.advance(59s);
  EXPECT_EQ(attempt(kIp), std::pair(std::size_t{0}, true));
  f.clock.advance(1s);
  lock_out(*f.room, kIp, f.clock.now());
  EXPECT_EQ(attempt(kIp), std::pair(std::size_t{1}, false));
}

// A resume: the right token and a proof over this connection's binding take
// the seat and the room at once; ResumeOk that can't be sent gives both back
// to the old owner (and a held seat's hold runs again); sent, the old
// connection is superseded.
TEST(Resume, AFailedResumeOkIsRolledBack) {
  const pairing::Key key{7};
  const pairing::Key token{9};
  const std::vector<std::uint8_t> binding(32, 3);
  const auto h = resume_hello(key, token, binding);
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "lost" : "sent");
    RoomFixture f;
    const std::optional<End> held = fail ? std::optional(End::Disconnected) : std::nullopt;
    ASSERT_TRUE(f.room->claim(f.room->number()));  // connection 1 holds the room
    const base::Instant until = f.clock.now() + 60s;
    f.room->seat(cs::Seat{{key}, f.clock.now(), 1, token, held, until});
    f.room->enter(1, 0);
    cs::testing::ConnOptions o;
    o.binding = binding;
    auto conn = f.conn(std::move(o));
    if (fail) {
      conn->failing.insert("resume_ok");
    }
    conn->message(h);
    EXPECT_EQ(conn->sent_types(), std::vector<std::string>{"resume_ok"});
    if (fail) {
      EXPECT_EQ(conn->done->end, End::Disconnected);
      EXPECT_EQ(conn->holds, (Holds{{1, until, 0}}));  // the seat is held again
      EXPECT_FALSE(f.room->superseded(1));
      EXPECT_FALSE(f.room->claim(3));  // still connection 1's
      // The proved key still works, from the old owner's seat.
      EXPECT_EQ(f.room->after(1, End::Disconnected, f.clock.now()).kind, cs::Room::AfterKind::Held);
      ASSERT_TRUE(f.room->expire(1));
      EXPECT_TRUE(f.room->claim(3));
    } else {
      EXPECT_FALSE(conn->done);
      EXPECT_TRUE(f.room->superseded(1));
      EXPECT_EQ(conn->events,
                (std::vector<std::string>{R"({"event":"resumed"})",
                                          R"({"event":"state","state":"connected"})"}));
      EXPECT_EQ(conn->audits_of("resumed").size(), 1u);
      EXPECT_EQ(f.room->after(1, End::Disconnected, f.clock.now()).kind,
                cs::Room::AfterKind::Superseded);
      // The seat keeps the proved key and the next one.
      auto again = f.conn([&] {
        cs::testing::ConnOptions o2;
        o2.binding = binding;
        return o2;
      }());
      again->message(h);
      EXPECT_EQ(again->sent_types(), std::vector<std::string>{"resume_ok"});
    }
  }
}

// ResumeOk that can't be sent gives back the hold the resume took, not a new
// one: a held seat keeps its own hold's end, and ends at once when that end
// or the room's end-session came while ResumeOk was on its way. A seat whose
// connection ended meanwhile is held from then on. A hold given back counts
// from the end-session count of the seat's session.
TEST(Resume, AFailedResumeOkGivesBackTheHoldItTook) {
  const pairing::Key key{7};
  const pairing::Key token{9};
  const std::vector<std::uint8_t> binding(32, 3);
  struct Case {
    const char* name;
    bool held;                 // the old connection is gone before the resume
    base::Duration resume_at;  // after the old connection dropped; ResumeOk takes 3 s
    bool room_ends;            // while ResumeOk is on its way
    bool old_ends;             // likewise
    std::optional<base::Duration> hold_until;  // a hold runs, until then
    std::optional<End> ended;                  // the seat ends at once
  } cases[] = {
      {"hold left", true, 40s, false, false, 60s, std::nullopt},
      {"hold ran out", true, 58s, false, false, std::nullopt, End::Disconnected},
      {"room ended it", true, 40s, true, false, std::nullopt, End::EndedByRoom},
      {"old connection alive", false, 40s, false, false, std::nullopt, std::nullopt},
      {"old connection ended", false, 40s, false, true, 103s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    const base::Instant started = f.clock.now();
    ASSERT_TRUE(f.room->claim(f.room->number()));  // connection 1 holds the room
    f.room->seat(cs::Seat{{key}, started, 1, token, std::nullopt});
    f.shared->end_session();  // before the seat's session: it doesn't count
    f.room->enter(1, f.shared->ends());
    if (c.held) {
      ASSERT_EQ(f.room->after(1, End::Disconnected, started).until, started + 60s);
    }
    f.clock.advance(c.resume_at);
    cs::testing::ConnOptions o;
    o.binding = binding;
    auto conn = f.conn(std::move(o));
    conn->parked = "resume_ok";
    conn->message(resume_hello(key, token, binding));
    f.clock.advance(3s);
    if (c.room_ends) {
      f.shared->end_session();
    }
    if (c.old_ends) {
      EXPECT_EQ(f.room->after(1, End::Disconnected, f.clock.now()).kind,
                cs::Room::AfterKind::Superseded);
    }
    conn->release_send(End::Disconnected);
    ASSERT_TRUE(conn->done);
    EXPECT_EQ(conn->done->end, End::Disconnected);
    EXPECT_EQ(conn->holds, (c.hold_until ? Holds{{1, started + *c.hold_until, 1}} : Holds{}));
    if (!c.ended) {
      EXPECT_TRUE(conn->audits_of("session_ended").empty());
      EXPECT_TRUE(f.room->busy());  // still connection 1's
      continue;
    }
    EXPECT_EQ(conn->logs.back(), fmt::format("control: held session ended ({}; not resumed)",
                                             session::display(*c.ended)));
    EXPECT_EQ(conn->audits_of("session_ended"),
              std::vector<std::string>{
                  fmt::format(R"({{"conn":1,"reason":"{}","resumed":false,"duration_secs":{}}})",
                              session::name(*c.ended), whole_secs(c.resume_at + 3s))});
    EXPECT_EQ(conn->media_calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(conn->events, std::vector<std::string>{fmt::format(
                                R"({{"event":"ended","reason":"{}"}})", session::name(*c.ended))});
    EXPECT_FALSE(f.room->busy());
  }
}

// The room's end-session button pressed while ResumeOk is on its way wins:
// the resume ends pairing_failed, and the old seat ends as ended by the room,
// here when its connection is gone, else in that connection's session loop,
// whatever end it sees there.
TEST(Resume, TheRoomsEndWinsOverAResumeOnItsWay) {
  const pairing::Key key{7};
  const pairing::Key token{9};
  const std::vector<std::uint8_t> binding(32, 3);
  const auto h = resume_hello(key, token, binding);
  for (const bool old_alive : {false, true}) {
    SCOPED_TRACE(old_alive ? "old connection alive" : "seat held");
    RoomFixture f;
    ASSERT_TRUE(f.room->claim(f.room->number()));  // connection 1 holds the room
    const base::Instant started = f.clock.now();
    f.room->seat(cs::Seat{{key}, started, 1, token, std::nullopt});
    f.room->enter(1, f.shared->ends());
    if (!old_alive) {
      ASSERT_EQ(f.room->after(1, End::Disconnected, f.clock.now()).kind, cs::Room::AfterKind::Held);
    }
    f.clock.advance(7s);
    cs::testing::ConnOptions o;
    o.binding = binding;
    auto conn = f.conn(std::move(o));
    conn->parked = "resume_ok";
    conn->message(h);
    f.shared->end_session();
    conn->release_send();
    ASSERT_TRUE(conn->done);
    EXPECT_EQ(conn->done->end, End::PairingFailed);
    EXPECT_EQ(conn->sent_types(), std::vector<std::string>{"resume_ok"});
    const auto failed = conn->audits_of("pairing_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(R"("reason":"pairing_failed")"), std::string::npos) << failed[0];
    EXPECT_TRUE(conn->audits_of("resumed").empty());
    EXPECT_FALSE(f.room->superseded(1));
    if (old_alive) {
      // Connection 1 still owns the room and ends for good with whatever it sees.
      EXPECT_TRUE(conn->audits_of("session_ended").empty());
      EXPECT_FALSE(f.room->claim(3));
      const auto a = f.room->after(1, End::Disconnected, f.clock.now());
      EXPECT_EQ(a.kind, cs::Room::AfterKind::Taken);
      EXPECT_EQ(a.started, started);
    } else {
      EXPECT_EQ(conn->audits_of("session_ended"),
                std::vector<std::string>{
                    R"({"conn":1,"reason":"ended_by_room","resumed":false,"duration_secs":7})"});
      EXPECT_EQ(conn->media_calls, std::vector<std::string>{"stop"});
      EXPECT_EQ(conn->events,
                std::vector<std::string>{R"({"event":"ended","reason":"ended_by_room"})"});
      EXPECT_FALSE(f.room->expire(1));  // the hold finds nothing left to end
      EXPECT_TRUE(f.room->claim(3));
    }
  }
}

// A presenter that said Bye has left for good: its seat went with it, so even
// the right token and a proof over the new connection are refused, and the
// room is free. The same proof takes back a presenter whose link dropped.
TEST(Resume, AfterByeEvenTheRightProofIsRefused) {
  auto h = hello();
  h.resumes = true;
  const std::vector<std::uint8_t> back_binding(32, 8);
  for (const bool bye : {true, false}) {
    SCOPED_TRACE(bye ? "bye" : "dropped");
    RoomFixture f;
    cs::testing::ConnOptions o;
    const auto binding = o.binding;
    auto first = f.conn(std::move(o));
    first->message(h);
    pairing::Key key{};
    first->message(RoomFixture::replies(*first, f.code(), binding, &key));
    const auto& ok = std::get<protocol::PakeOk>(first->sent.back());
    pairing::Key token{};
    ASSERT_EQ(ok.token.bytes.size(), token.size());
    std::copy(ok.token.bytes.begin(), ok.token.bytes.end(), token.begin());
    if (bye) {
      first->message(protocol::Bye{});
    } else {
      first->link_end(End::Disconnected);
    }
    ASSERT_TRUE(first->done);
    f.clock.advance(5s);
    cs::testing::ConnOptions o2;
    o2.binding = back_binding;
    auto back = f.conn(std::move(o2));
    back->message(resume_hello(key, token, back_binding));
    if (!bye) {
      EXPECT_EQ(back->sent_types(), std::vector<std::string>{"resume_ok"});
      EXPECT_FALSE(back->done);
      continue;
    }
    ASSERT_TRUE(back->done);
    EXPECT_EQ(back->done->end, End::PairingFailed);
    ASSERT_EQ(back->sent.size(), 1u);  // no Bye after it
    EXPECT_EQ(protocol::debug(back->sent[0]),
              "Error { code: ResumeFailed, message: \"The room can't take this presenter back: "
              "the session has ended.\" }");
    EXPECT_EQ(back->logs, std::vector<std::string>{"control: 192.0.2.5: can't resume: no such "
                                                   "session, or its proof didn't check out"});
    const auto failed = back->audits_of("pairing_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(R"("reason":"resume_failed")"), std::string::npos) << failed[0];
    EXPECT_TRUE(back->holds.empty());
    EXPECT_FALSE(f.room->busy());
  }
}

// The session token can't be drawn: the presenter hears why, and the room
// stays free.
TEST(Pairing, AFailedRandomDrawIsTold) {
  RoomFixture f;
  auto broken = std::make_shared<bool>(false);
  cs::testing::ConnOptions o;
  o.random = [broken](std::span<std::uint8_t> out) { return !*broken && base::os_random(out); };
  auto conn = f.conn(std::move(o));
  conn->message(hello());
  *broken = true;
  conn->message(RoomFixture::replies(*conn, f.code(), std::vector<std::uint8_t>(32, 5)));
  ASSERT_TRUE(conn->done);
  EXPECT_EQ(conn->done->end, End::ProtocolError);
  ASSERT_GE(conn->sent.size(), 2u);
  EXPECT_EQ(protocol::debug(conn->sent[1]),
            "Error { code: Other, message: \"OS random number generator failed\" }");
  EXPECT_FALSE(f.room->busy());
}

// The pairing permit goes back as soon as pairing has ended, either way: a
// running session holds none.
TEST(Pairing, ThePermitGoesBackWhenPairingEnds) {
  for (const bool pairs : {false, true}) {
    SCOPED_TRACE(pairs ? "paired" : "refused");
    RoomFixture f;
    cs::testing::ConnOptions o;
    o.permit = f.room->take_permit(kIp);
    EXPECT_EQ(cs::testing::free_permits(*f.room), 7u);
    auto conn = f.conn(std::move(o));
    conn->message(hello());
    EXPECT_EQ(cs::testing::free_permits(*f.room), 7u);
    if (pairs) {
      conn->message(RoomFixture::replies(*conn, f.code(), std::vector<std::uint8_t>(32, 5)));
      EXPECT_FALSE(conn->done);
    } else {
      conn->message(protocol::Heartbeat{});
      EXPECT_TRUE(conn->done);
    }
    EXPECT_EQ(cs::testing::free_permits(*f.room), 8u);
  }
}

}  // namespace

namespace {

// A browser that never answers: the pairing limit ends its visit with a Bye,
// the attempt is recorded as timed out, and its permit goes back.
TEST(Pairing, ABrowserThatNeverAnswersTimesOut) {
  for (const bool greeted : {false, true}) {
    SCOPED_TRACE(greeted ? "after its hello" : "before its hello");
    RoomFixture f(session::Timeouts::from_secs(30, 10, 120));
    cs::testing::ConnOptions o;
    o.browser = std::vector<std::uint8_t>{'g', 'w'};
    o.permit = f.room->take_permit(kIp);
    auto conn = f.conn(std::move(o));
    if (greeted) {
      auto h = hello();
      h.client_kind = protocol::ClientKind::Browser;
      conn->message(h);
    }
    conn->advance(std::chrono::seconds(29));
    EXPECT_FALSE(conn->done);
    conn->advance(std::chrono::seconds(1));
    ASSERT_TRUE(conn->done);
    EXPECT_EQ(conn->done->end, End::PairingTimeout);
    EXPECT_EQ(conn->sent_types().back(), "bye");
    const auto failed = conn->audits_of("pairing_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(R"("reason":"pairing_timeout")"), std::string::npos) << failed[0];
    EXPECT_EQ(cs::testing::free_permits(*f.room), 8u);
  }
}

}  // namespace
