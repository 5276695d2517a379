// A browser presenter's whole visit through Server::browser, with the test as
// the browser on the other end of the gateway signals and the data channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "base/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "control/testing/doubles.hpp"
#include "control/testing/permits.hpp"
#include "pairing/browser.hpp"
#include "pairing/testing/presenter.hpp"

namespace asio = boost::asio;
namespace cs = control::server;
namespace gw = protocol::gateway;
using cs::browser::ChannelEvent;
using cs::browser::ChannelKind;
using cs::testing::MediaDouble;

namespace {

// The server gets this id and the test uses the same one for the pairing binding and the SDP MACs.
// Both sides have to agree on it, or the values they derive from it would differ.
const std::string kSession = "gw-session-1";
const std::string kOffer =
    "v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
const std::string kAnswer = "v=0\r\na=fingerprint:sha-256 01:02:03\r\n";

cs::IpAddress ip(const char* text) { return asio::ip::make_address(text); }

// The room with one browser visit running on a loop the test turns by hand.
struct Visit {
  // Builds the room but starts no visit, so a test can still change the media double or take
  // permits before `start`.
  explicit Visit(MediaDouble::Mode mode = MediaDouble::Mode::Answer)
      : media(std::make_shared<MediaDouble>(mode)) {
    media->answer = kAnswer;
    shared = cs::testing::vp8_room(session::Timeouts::from_secs(60, 60, 600));
    audit = std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir.path()));
    server = cs::Server::create(nullptr, shared, events.sink(), media, {}, audit);
  }

  // Keeps the gateway's ends of both channels in `signals` and `out` and gives the other two to
  // the visit. A second call replaces both ends, but `result` keeps the earlier visit's value
  // until the new one finishes.
  void start(const char* client = "198.51.100.7") {
    auto [stx, srx] = async::channel<std::string>();
    auto [otx, orx] = async::channel<gw::SessionOut>();
    signals = std::move(stx);
    out = std::move(orx);
    asio::co_spawn(io,
                   cs::Server::browser(server, kSession, ip(client), ip("192.0.2.1"),
                                       std::move(srx), std::move(otx)),
                   [this](std::exception_ptr e, cs::BrowserEnd end) {
                     // `Server::browser` catches standard exceptions and turns them into a
                     // protocol error result, so none should reach this handler.
                     EXPECT_FALSE(e);
                     result = end;
                   });
    // `poll` runs what is ready and returns instead of blocking, so the visit advances until it
    // has to wait for input or a timer. Each helper that feeds the visit polls again for the same
    // reason.
    io.poll();
  }

  // Says `m` through the gateway and lets the room answer.
  void say(const protocol::Message& m) {
    (void)signals.try_send(protocol::to_json(m));
    io.poll();
  }
  // Usable only once pairing has given the media double its channel. The default message is filler
  // for `Opened` and `Closed`, since the link reads the text of `Text` events alone.
  void on_channel(ChannelKind kind, const protocol::Message& m = protocol::Heartbeat{}) {
    (void)media->channel->events.try_send(ChannelEvent{kind, protocol::to_json(m)});
    io.poll();
  }

  // The room's messages through the gateway since the last look, heartbeats
  // left out; "paired" for the news that it paired.
  std::vector<std::string> heard() {
    std::vector<std::string> got;
    while (auto item = out.try_receive()) {
      const auto* s = std::get_if<gw::session_out::Signal>(&*item);
      if (!s) {
        got.emplace_back("paired");
        continue;
      }
      auto m = protocol::from_json(s->text);
      EXPECT_TRUE(m) << s->text;
      if (m && !std::holds_alternative<protocol::Heartbeat>(*m)) {
        // Only real messages are kept here. After "pake_ok" and "paired", `last` therefore still
        // holds the PakeOk, and it survives later calls that hear nothing.
        last.emplace(*m);
        got.emplace_back(protocol::type_name(*m));
      }
    }
    return got;
  }

  protocol::Hello hello() const {
    protocol::Hello h{protocol::VERSION, "Browser OS", "Ann's browser"};
    h.client_kind = protocol::ClientKind::Browser;
    h.video_codecs = {media_types::codec::VideoCodec::Vp8};
    return h;
  }

  // Hello and the replies with `code`; the session key of the first reply.
  pairing::Key pair(const std::string& code) {
    // The room's answer to the replies is not read here: "pake_ok" or "pake_fail" stays queued for
    // the caller's next `heard`. Until then `last` is still the Pake message.
    say(hello());
    EXPECT_EQ(heard(), std::vector<std::string>{"pake"});
    const auto binding = pairing::browser::binding(kSession);
    protocol::Pake replies;
    pairing::Key key{};
    // Answers the candidates in the order they came, all with the same code. Callers use the
    // returned key to authenticate offers, so the tests that expect an accepted offer rely on the
    // first candidate being the one that matches `code`.
    for (const auto& c : std::get<protocol::Pake>(*last).candidates) {
      const auto a = pairing::testing::answer(c.bytes, code, binding);
      if (replies.replies.empty()) {
        key = a.session_key;
      }
      replies.replies.push_back({protocol::Hex{a.reply.packet}, protocol::Hex{a.reply.mac}});
    }
    say(replies);
    return key;
  }

  std::string code() {
    return shared->with_rotator([](pairing::code::CodeRotator& r) { return r.code(); });
  }
  // Returns the audit lines of one event, joined without separators, which is enough for substring
  // searches. A log that can't be read counts as empty, so a search for an expected entry then
  // fails.
  std::string audited(std::string_view event) {
    const auto all = audit::AuditLog::read_all(dir.path());
    const std::string text = all ? *all : "";
    // The closing quote is part of the tag, so "paired" doesn't also match an event whose name
    // merely starts that way.
    const std::string tag = fmt::format("\"event\":\"{}\"", event);
    std::string lines;
    // A last line without a newline is still examined: in "a\nb" the second search finds nothing,
    // `end` becomes 3, the line is "b", and `at` moves to 4, which stops the loop.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view line(text.data() + at, end - at);
      if (line.find(tag) != std::string_view::npos) {
        lines += line;
      }
      at = end + 1;
    }
    return lines;
  }

  std::vector<std::string> logs() const { return log.lines(); }

  // Members are destroyed in reverse order, so the directory outlives the audit log opened in it
  // and anything a suspended visit still holds in `io`.
  base::testing::TempDir dir{"mv-browser"};
  asio::io_context io;
  std::shared_ptr<MediaDouble> media;
  std::shared_ptr<cs::Shared> shared;
  std::shared_ptr<audit::AuditLog> audit;
  cs::testing::EventRecorder events;
  base::testing::LogCapture log;
  std::shared_ptr<cs::Server> server;
  async::Sender<std::string> signals;
  async::Receiver<gw::SessionOut> out;
  std::optional<protocol::Message> last;
  // Empty until a visit has finished, so asserting that it is set proves the coroutine ran to its
  // end and isn't just waiting.
  std::optional<cs::BrowserEnd> result;
};

// Makes an offer the room accepts; the failing cases start from one and damage it. The MAC is
// computed before `sdp` is moved into the message, because afterwards the string's content is no
// longer usable. The `false` marks the browser's direction; the room's answer is checked with
// `true`.
protocol::Offer offer(const pairing::Key& key, std::string sdp = kOffer) {
  const auto mac = *pairing::browser::sdp_mac(key, false, sdp, kSession);
  return protocol::Offer{std::move(sdp), protocol::Hex{{mac.begin(), mac.end()}}};
}

// Pairing through signals, an offer answered with the room's MAC, the data
// channel taking over, and the browser leaving: every record of the visit.
TEST(BrowserSession, PairsOffersSwitchesToTheDataChannelAndLeaves) {
  Visit v;
  v.start();
  const auto key = v.pair(v.code());
  EXPECT_EQ(v.heard(), (std::vector<std::string>{"pake_ok", "paired"}));
  const auto& ok = std::get<protocol::PakeOk>(*v.last);
  // Browsers get no offer to resume, which fits the failing case below where a hello that asks for
  // it is refused.
  EXPECT_FALSE(ok.resume_secs);
  EXPECT_TRUE(v.server->room().busy());
  EXPECT_EQ(cs::testing::free_permits(v.server->room()), 8u);  // held only while pairing

  v.say(offer(key));
  EXPECT_EQ(v.heard(), std::vector<std::string>{"answer"});
  const auto& answer = std::get<protocol::Answer>(*v.last);
  EXPECT_EQ(answer.sdp, kAnswer);
  // Recomputed from the session key, the answer text and the session id, so a match shows that the
  // room holds the same key and signed exactly this answer.
  const auto room_mac = *pairing::browser::sdp_mac(key, true, kAnswer, kSession);
  ASSERT_TRUE(answer.mac);
  EXPECT_EQ(answer.mac->bytes, std::vector<std::uint8_t>(room_mac.begin(), room_mac.end()));

  ASSERT_TRUE(v.media->channel);
  v.on_channel(ChannelKind::Opened);
  // Changed only after the `Opened` event has been polled; before that the view message would have
  // gone out through the gateway.
  v.shared->set_view(1280, 720);
  v.io.poll();
  std::vector<std::string> on_channel;
  while (auto t = v.media->channel->outgoing.try_receive()) {
    on_channel.push_back(*t);
  }
  // Searches instead of comparing the whole list, since other messages such as heartbeats may
  // share the channel. The text itself has to match exactly, key order included.
  EXPECT_NE(std::find(on_channel.begin(), on_channel.end(),
                      R"({"type":"view","width":1280,"height":720})"),
            on_channel.end());
  EXPECT_TRUE(v.heard().empty());
  v.on_channel(ChannelKind::Text, protocol::Bye{});

  ASSERT_TRUE(v.result);
  EXPECT_EQ(v.result->reason, "client_left");
  EXPECT_FALSE(v.result->relayed);
  EXPECT_TRUE(v.out.closed());
  EXPECT_FALSE(v.server->room().busy());
  EXPECT_EQ(v.media->stops, 1);
  // Compares the complete list, so an additional or repeated display event fails the test too.
  EXPECT_EQ(
      v.events.lines(),
      (std::vector<std::string>{
          R"({"event":"paired","name":"Ann's browser","os":"Browser OS","ip":"198.51.100.7","codec":"vp8","kind":"browser"})",
          R"({"event":"state","state":"connected"})",
          R"({"event":"ended","reason":"client_left"})"}));
  EXPECT_EQ(v.logs().front(), "control: 198.51.100.7: browser presenter through the gateway");
  EXPECT_EQ(v.logs().back(),
            "control: 198.51.100.7: browser presenter left (client disconnected; media direct)");
  EXPECT_NE(v.audited("paired").find(R"("client_kind":"browser")"), std::string::npos);
  EXPECT_NE(v.audited("session_ended").find(R"("reason":"client_left")"), std::string::npos);
  EXPECT_NE(v.audited("session_ended").find(R"("relayed":false)"), std::string::npos);
}

// The relayed flag is read from the media side before it stops.
TEST(BrowserSession, ReportsRelayedMedia) {
  Visit v;
  v.media->relayed_media = true;
  v.start();
  (void)v.pair(v.code());
  // Leaves straight after pairing, without any offer, and the visit still has to report the flag.
  v.say(protocol::Bye{});
  ASSERT_TRUE(v.result);
  EXPECT_EQ(v.result->reason, "client_left");
  EXPECT_TRUE(v.result->relayed);
  EXPECT_EQ(v.logs().back(),
            "control: 198.51.100.7: browser presenter left (client disconnected; media relayed)");
  EXPECT_NE(v.audited("session_ended").find(R"("relayed":true)"), std::string::npos);
}

// Visits that end badly: what the browser hears last, whether it gets a Bye,
// the reason the relay reports, and the room and permits free again.
TEST(BrowserSession, FailedVisitsEndWithTheirReasonAndFreeTheRoom) {
  struct Case {
    const char* name;
    std::function<void(Visit&)> act;
    std::vector<std::string> heard;  // after pairing, or from the start
    const char* reason;
    const char* audit;
  };
  // Pairs with the right code and empties the queue of "pake_ok" and "paired" before sending the
  // offer that `make` builds from the session key. What a case lists in `heard` is thus only the
  // reaction to that offer.
  const auto bad_offer = [](std::function<protocol::Offer(const pairing::Key&)> make) {
    return [make](Visit& v) {
      const auto key = v.pair(v.code());
      (void)v.heard();
      v.say(make(key));
    };
  };
  // The wrong code is "000000" unless the room's own code happens to be that, in which case it is
  // "111111", so it can't match by chance.
  const std::vector<Case> cases = {
      {"wrong code",
       [](Visit& v) { (void)v.pair(v.code() == "000000" ? "111111" : "000000"); },
       {"pake_fail"},
       "pairing_failed",
       R"("reason":"wrong_code")"},
      {"first message not hello",
       [](Visit& v) { v.say(protocol::Heartbeat{}); },
       {"error", "bye"},
       "protocol_error",
       R"("reason":"protocol_error")"},
      {"resume asked",
       [](Visit& v) {
         // Takes the hello that works elsewhere and adds just the resume request, so the refusal
         // can only come from that.
         auto h = v.hello();
         h.resume = protocol::Resume{protocol::Hex{std::vector<std::uint8_t>(32, 1)},
                                     protocol::Hex{std::vector<std::uint8_t>(32, 2)}};
         v.say(h);
       },
       {"error", "bye"},
       "protocol_error",
       R"("reason":"protocol_error")"},
      {"malformed signal",
       [](Visit& v) {
         (void)v.signals.try_send("{\"type\":");
         // `say` can send only well-formed messages, so the cut-off JSON went in by hand and needs
         // its own poll. The link fails to parse it and ends, which is why a bye comes without an
         // error before it.
         v.io.poll();
       },
       {"bye"},
       "protocol_error",
       R"("reason":"protocol_error")"},
      {"gateway gone before pairing",
       [](Visit& v) {
         // Dropping the sender closes the signals while no data channel is open, and the link
         // treats that as the browser being gone. Nothing was said before it, so nothing is heard.
         v.signals.reset();
         v.io.poll();
       },
       {},
       "disconnected",
       R"("reason":"disconnected")"},
      {"offer without mac",
       bad_offer([](const pairing::Key& k) {
         auto o = offer(k);
         o.mac.reset();
         return o;
       }),
       {"error", "bye"},
       "protocol_error",
       R"("event":"sdp_check_failed")"},
      {"offer with a short mac",
       bad_offer([](const pairing::Key& k) {
         auto o = offer(k);
         // The bytes that remain are the correct start of the MAC, so matching a prefix must not
         // be enough.
         o.mac->bytes.resize(16);
         return o;
       }),
       {"error", "bye"},
       "protocol_error",
       R"("event":"sdp_check_failed")"},
      {"offer with a wrong mac",
       bad_offer([](const pairing::Key& k) {
         auto o = offer(k);
         // Flipping a bit changes the byte whatever it held, for example 0x00 to 0x01 or 0xff to
         // 0xfe, whereas assigning a fixed value could hit the right one.
         o.mac->bytes[0] ^= 1;
         return o;
       }),
       {"error", "bye"},
       "protocol_error",
       R"("event":"sdp_check_failed")"},
      {"offer without fingerprint",
       bad_offer([](const pairing::Key& k) {
         auto o = offer(k);
         o.sdp = "v=0\r\n";
         return o;
       }),
       {"error", "bye"},
       "protocol_error",
       R"("event":"sdp_check_failed")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room for each case keeps results, permits and audit entries from leaking into the
    // next.
    Visit v;
    v.start();
    c.act(v);
    EXPECT_EQ(v.heard(), c.heard);
    ASSERT_TRUE(v.result);
    EXPECT_EQ(v.result->reason, c.reason);
    EXPECT_FALSE(v.result->relayed);
    EXPECT_TRUE(v.out.closed());
    EXPECT_FALSE(v.server->room().busy());
    EXPECT_EQ(cs::testing::free_permits(v.server->room()), 8u);
    // Failures before pairing completes are audited as "pairing_failed", rejected offers as
    // "sdp_check_failed". Joining both lets one check serve every case.
    const std::string all = v.audited("pairing_failed") + v.audited("sdp_check_failed");
    EXPECT_NE(all.find(c.audit), std::string::npos) << all;
  }
}

TEST(BrowserSession, AnOfferThatFailsItsCheckIsToldWhy) {
  Visit v;
  v.start();
  const auto key = v.pair(v.code());
  (void)v.heard();
  auto o = offer(key);
  o.mac->bytes[5] ^= 0x40;
  v.say(o);
  EXPECT_EQ(v.heard(), (std::vector<std::string>{"error", "bye"}));
  // The offer is checked before the media side sees it, so a rejected one leaves no trace there.
  EXPECT_TRUE(v.media->offers.empty());
  // `logs` returns a new vector on each call, and `find` needs both iterators from the same one.
  const auto logs = v.logs();
  EXPECT_NE(
      std::find(logs.begin(), logs.end(), "control: 198.51.100.7: offer failed its check; ended"),
      logs.end());
}

// Once the data channel is open the room's last words go on it, handed over
// before the media side is told to stop: stopping takes the channel away.
TEST(BrowserSession, TheLastWordsGoOnTheDataChannelBeforeTheMediaStops) {
  struct Case {
    const char* name;
    std::function<void(Visit&, const pairing::Key&)> act;
    std::vector<std::string> last;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"the room ends the session",
       [](Visit& v, const pairing::Key&) {
         // Ending the session only takes effect in the visit when the loop runs, hence the poll.
         v.shared->end_session();
         v.io.poll();
       },
       {"bye"},
       "ended_by_room"},
      {"an offer fails its check",
       [](Visit& v, const pairing::Key& key) {
         auto o = offer(key);
         o.mac->bytes[0] ^= 1;
         // Sent over the channel, not as a signal, so the check is shown to cover offers arriving
         // that way as well.
         v.on_channel(ChannelKind::Text, o);
       },
       {"error: The offer failed its check.", "bye"},
       "protocol_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Visit v;
    v.start();
    const auto key = v.pair(v.code());
    v.say(offer(key));
    (void)v.heard();
    ASSERT_TRUE(v.media->channel);
    v.on_channel(ChannelKind::Opened);
    // Empties the channel's outgoing queue and names what was in it, with the text for errors.
    // Heartbeats and views are skipped because they are not part of the farewell. Calling it once
    // before the act clears earlier traffic.
    const auto handed_over = [&v] {
      std::vector<std::string> said;
      while (auto t = v.media->channel->outgoing.try_receive()) {
        const auto m = protocol::from_json(*t);
        if (!m) {
          said.push_back("unreadable: " + *t);
        } else if (const auto* e = std::get_if<protocol::Error>(&*m)) {
          said.push_back("error: " + e->message);
        } else if (!std::holds_alternative<protocol::Heartbeat>(*m) &&
                   !std::holds_alternative<protocol::View>(*m)) {
          said.emplace_back(protocol::type_name(*m));
        }
      }
      return said;
    };
    (void)handed_over();
    // Optional, so a stop that never happened differs from a stop that found the queue empty.
    std::optional<std::vector<std::string>> at_stop;
    // Takes the snapshot at the moment of the stop. Words sent later would be missing from it, so
    // the comparison below proves the order and not only the content.
    v.media->on_stop = [&] { at_stop = handed_over(); };
    c.act(v, key);
    ASSERT_TRUE(v.result);
    EXPECT_EQ(v.result->reason, c.reason);
    EXPECT_EQ(v.media->stops, 1);
    EXPECT_EQ(at_stop, c.last);
    EXPECT_TRUE(v.heard().empty()) << "nothing more through the gateway";
    EXPECT_TRUE(handed_over().empty()) << "nothing after the stop";
  }
}

// With every permit out the browser hears Busy and nothing else happens.
TEST(BrowserSession, ANinthPairingBrowserIsToldBusy) {
  Visit v;
  std::vector<cs::Room::Permit> held;
  // The vector holds the permits for the whole test; all eight have to be out for the browser to
  // find none left.
  for (int i = 0; i < 8; ++i) {
    auto p = v.server->room().take_permit(ip("0.0.0.0"));
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  v.start("0.0.0.0");
  EXPECT_EQ(v.heard(), std::vector<std::string>{"busy"});
  ASSERT_TRUE(v.result);
  EXPECT_EQ(v.result->reason, "busy");
  EXPECT_TRUE(v.out.closed());
  EXPECT_EQ(v.logs(), std::vector<std::string>{
                          "control: 0.0.0.0: too many presenters pairing; browser refused"});
  // One search string spans all three fields, so it also pins their order in the record.
  EXPECT_NE(
      v.audited("refused").find(R"("ip":"0.0.0.0","reason":"too_many_pairing","via":"gateway")"),
      std::string::npos);
  // The refusal comes before the presenter handshake starts, so the display learns nothing of it.
  EXPECT_TRUE(v.events.lines().empty());
  // Another one within the minute hears Busy too, but writes nothing more.
  v.io.restart();
  // Needs the restart above: finishing the first visit left the context without work and stopped
  // it, and a stopped context would return from `poll` without running the new visit.
  v.start("0.0.0.0");
  EXPECT_EQ(v.heard(), std::vector<std::string>{"busy"});
  EXPECT_EQ(v.logs().size(), 1u);
  // First and last occurrence being the same means one entry; the earlier check already showed
  // that it exists.
  EXPECT_EQ(v.audited("refused").find("too_many_pairing"),
            v.audited("refused").rfind("too_many_pairing"));
}

// A whole office may reach the gateway from one public address: browsers
// count only against the room's permits, not against a share per address.
TEST(BrowserSession, BrowsersBehindOneAddressShareOnlyTheRoomsPermits) {
  Visit v;
  std::vector<cs::Room::Permit> held;
  // Two of the eight permits are charged to this address. The visit asks for its own without
  // naming an address, so it draws on the six that remain.
  for (int i = 0; i < 2; ++i) {
    auto p = v.server->room().take_permit(ip("198.51.100.7"));
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  v.start("198.51.100.7");  // the third from that address
  (void)v.pair(v.code());
  EXPECT_EQ(v.heard(), (std::vector<std::string>{"pake_ok", "paired"}));
}

// Whatever throws inside a visit, it ends as a protocol error with the room
// free, the permit back, the display told and the relay's output closed.
TEST(BrowserSession, AFailureInsideTheVisitStillEndsIt) {
  Visit v(MediaDouble::Mode::Throw);
  v.start();
  const auto key = v.pair(v.code());
  // This offer carries a valid MAC, so the protocol error below comes from the throwing media
  // double and not from a failed check.
  v.say(offer(key));
  ASSERT_TRUE(v.result);
  EXPECT_EQ(v.result->reason, "protocol_error");
  (void)v.heard();
  EXPECT_TRUE(v.out.closed());
  EXPECT_FALSE(v.server->room().busy());
  EXPECT_EQ(cs::testing::free_permits(v.server->room()), 8u);
  EXPECT_EQ(v.events.lines().back(), R"({"event":"ended","reason":"protocol_error"})");
  // The media side is stopped exactly once even when the visit fails through an exception.
  EXPECT_EQ(v.media->stops, 1);
}

}  // namespace
