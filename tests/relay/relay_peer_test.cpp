// The relay against the Node fake gateway over real TLS WebSockets.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <set>

#include "async/runtime.hpp"
#include "base/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "config/managed.hpp"
#include "config/testing/map_source.hpp"
#include "keystore/secret_store.hpp"
#include "keystore/testing/memory_secret_store.hpp"
#include "relay/inner.hpp"
#include "relay/managed.hpp"
#include "relay/testing/fake_gateway.hpp"
#include "relay/testing/held_writer.hpp"
#include "relay/testing/relay.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::num;
using testing::str;
namespace gw = protocol::gateway;

const std::string kVersion(base::kVersion);
// One gateway serves the whole suite, so connections of one case can still be in its events when
// the next begins. Cases that start several relays therefore end each round with a barrier.
FakeGateway* gateway = nullptr;

// A case adjusts timing, saves a config into dir, calls start and then plays the gateway by
// connection id, while the relay's phase is read through inner. Directory, keys, policy and clock
// are members and so new for each case; the gateway is shared.
class RelayPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gateway = new FakeGateway(); }
  static void TearDownTestSuite() {
    delete gateway;
    gateway = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the case's body from running, so a gateway that didn't start
    // gives this message instead of a row of timeouts.
    ASSERT_TRUE(gateway->ready()) << "the Node fake gateway did not start";
    timing.connect = ConnectLimits{5s, 5s, 5s, 5s, 5s};
    timing.challenge = 5s;
    // Long enough that no retry starts while a case is being checked.
    timing.backoff_first = 5s;
    timing.backoff_max = 10s;
    timing.stopped_recheck = 20ms;
  }
  // Destroys the runtime while relay and inner still exist. Members are destroyed in reverse order
  // of declaration, so without this line those two would go first, under a loop that still runs.
  void TearDown() override { runtime.reset(); }

  std::string server(const std::string& listener, const std::string& host = "127.0.0.1") {
    return "https://" + host + ":" + std::to_string(gateway->port(listener));
  }

  // Replaces the saved config, which also brings back a code that an approval has cleared. With an
  // empty code the relay has just its stored identity to connect with. The quotes in the room name
  // make the enroll message show its escaping.
  void configure(const std::string& server_address, const std::string& code = "CODE-1") {
    config::Config c;
    c.room_name = "Room \"A\"";
    c.hostname = "display-1";
    c.relay = {server_address, code, true};
    ASSERT_TRUE(c.save(dir.path()));
  }

  // Builds a new relay on the same directory and key store, so a call after runtime.reset() acts
  // as a restart with config and identity carried over. Timing, clock and background writer are
  // handed over here; a case has to set them before the call.
  void start() {
    TestOptions o;
    o.timing = timing;
    o.keys = keys;
    o.policy = policy;
    o.clock = use_clock;
    o.trusted_pem = gateway->ca_pem();
    o.write_background = write_background;
    auto made = testing::make_relay(dir.path(), std::move(o));
    inner = made.inner;
    relay.emplace(made.relay);
    runtime = async::Runtime::start("admin", 2);
    relay->spawn(*runtime);
  }

  // Waits for a phase of type P, whatever it contains. When the limit passes, wait_for_phase hands
  // back a phase that doesn't match, so the type is checked once more for the result.
  template <class P>
  bool reaches(base::Duration limit = 30s) {
    const Phase p = testing::wait_for_phase(
        *inner, [](const Phase& x) { return std::holds_alternative<P>(x); }, limit);
    return std::holds_alternative<P>(p);
  }
  // The phase text once the phase is Unreachable with a text starting `prefix`.
  std::string unreachable(const std::string& prefix) {
    const Phase p = testing::wait_for_phase(
        *inner,
        [&](const Phase& x) {
          const auto* u = std::get_if<phase::Unreachable>(&x);
          return u != nullptr && u->error.starts_with(prefix);
        },
        30s);
    // After a timeout this is the text of another phase, so the caller's comparison fails and
    // shows what the relay was doing instead.
    return describe(p);
  }

  // Challenge with `nonce`, then the parsed enroll or auth message; the
  // gateway's signature verdict in `sig`.
  json::Value proof(int id, const std::string& nonce, bool& sig) {
    gateway->command("challenge", id, R"("nonce":")" + nonce + "\"");
    auto t = gateway->text(id);
    EXPECT_TRUE(t);
    // A missing message, or a verdict that isn't a boolean, counts as a signature that failed. The
    // output sig is thus set on each path.
    const json::Value* s = t ? t->find("sig") : nullptr;
    sig = s != nullptr && s->is_bool() && s->as_bool();
    return t ? *json::parse(str(*t, "text")) : json::Value();
  }

  // The SHA-256 of the gateway's background image of `size` bytes.
  static std::string image_sha(std::size_t size) {
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) {
      // Has to follow the same pattern as the gateway's image, or the hashes would differ. The
      // product is cut to 8 bits: byte 37 is 259, stored as 3.
      image[i] = static_cast<std::uint8_t>(i * 7);
    }
    return managed::sha256_hex(image);
  }

  // Group settings (revision 4) that name the background `sha`: the room asks
  // for it, then reports.
  void name_background(int id, const std::string& sha) {
    gateway->send(
        id, R"({"v":1,"type":"managed","revision":4,"group":"g","settings":{"room_name":"Lab"},)"
            R"("background":{"sha256":")" +
                sha + R"(","ext":"png"}})");
    // text takes the very next message of the connection, so a status sent ahead of the request
    // would fail here. text_of_type waits for one of the given type and lets others pass.
    auto need = gateway->text(id);
    ASSERT_TRUE(need);
    EXPECT_EQ(str(*need, "text"), R"({"v":1,"type":"need_background","sha256":")" + sha + "\"}");
    ASSERT_TRUE(gateway->text_of_type(id, "status"));
  }

  void push_background(int id, std::size_t size, const std::string& sha) {
    gateway->command("background", id,
                     R"("size":)" + std::to_string(size) + R"(,"sha256":")" + sha + "\"");
  }

  // An enrolled relay whose background of 4096 bytes, named `sha`, has reached
  // `held` and stays there until released.
  int holding_a_background(testing::HeldWriter& held, const std::string& sha) {
    // Has to be set before start, which passes the writer to the relay.
    write_background = held.writer();
    configure(server("tls"));
    start();
    const int id = enrolled();
    name_background(id, sha);
    push_background(id, 4096, sha);
    // ASSERT can't be used in a function that returns a value, so a failure here is merely
    // recorded. Callers look at HasFailure before they go on.
    EXPECT_TRUE(held.wait_held()) << "the background never reached its writer";
    return id;
  }

  // Enrolls on a new connection and returns its id, after the first status.
  int enrolled(const std::string& room_id = "room-1") {
    const int id = gateway->accept();
    bool sig = false;
    (void)proof(id, "0102", sig);
    EXPECT_TRUE(sig);
    gateway->command("approve", id,
                     R"("room_id":")" + room_id + R"(","public_url":"https://pub.example")");
    // Takes the first status off the connection, so the next text a case reads belongs to its own
    // steps.
    EXPECT_TRUE(gateway->text_of_type(id, "status"));
    return id;
  }

  base::testing::TempDir dir{"mv-relay"};
  keystore::testing::MemorySecretStore secrets;
  // Members are initialized in order of declaration, so dir and secrets have to stay above the key
  // store that is built from them.
  std::shared_ptr<keystore::KeyStore> keys = std::make_shared<keystore::KeyStore>(
      dir.path(), true, secrets, keystore::enclave::platform());
  std::shared_ptr<config::testing::MapSource> policy =
      std::make_shared<config::testing::MapSource>();
  base::FakeClock clock;
  // Points at the fake clock unless a case swaps it before start. The retry time of a rate limit
  // is compared with exactly clock.wall() + 300s, which needs a clock that real time doesn't move.
  const base::Clock* use_clock = &clock;
  Timing timing;
  managed::BackgroundWriter write_background;
  std::unique_ptr<async::Runtime> runtime;
  std::optional<Relay> relay;
  std::shared_ptr<Inner> inner;  // the relay's record
};

TEST_F(RelayPeer, EnrollsPendingThenApprovedOnTheSameConnection) {
  configure(server("tls", "localhost"));
  start();
  const int id = gateway->accept();
  ASSERT_GT(id, 0);
  bool sig = false;
  gateway->command("challenge", id, R"("nonce":"00ff10")");
  auto sent = gateway->text(id);
  ASSERT_TRUE(sent);
  const std::string text = str(*sent, "text");
  // Compared as raw text, which fixes the order of the fields and the escaping of the quotes as
  // well as the values.
  EXPECT_TRUE(text.starts_with(R"({"v":1,"type":"enroll","code":"CODE-1","room_name":"Room \"A\"",)"
                               R"("hostname":"display-1","os":"linux","version":")" +
                               kVersion + R"(","public_key":")"))
      << text;
  auto m = json::parse(text);
  ASSERT_TRUE(m);
  // Two hex digits make a byte, so these are a key of 65 bytes and a signature of 64.
  EXPECT_EQ(str(*m, "public_key").size(), 130u);
  EXPECT_EQ(str(*m, "signature").size(), 128u);
  sig = sent->find("sig")->is_bool() && sent->find("sig")->as_bool();
  EXPECT_TRUE(sig) << "the gateway could not verify the enrollment signature";

  gateway->send(id, R"({"v":1,"type":"enroll_result","state":"pending"})");
  // The ping is a fence: once its pong is back, the pending answer sent before it has been
  // handled, and the phase can be read without waiting. It also shows that the connection outlives
  // a pending answer.
  gateway->send(id, R"({"v":1,"type":"ping"})");
  ASSERT_TRUE(gateway->text_of_type(id, "pong"));
  EXPECT_TRUE(std::holds_alternative<phase::AwaitingApproval>(inner->phase()));

  gateway->command("approve", id, R"("room_id":"room-1","public_url":"https://pub.example")");
  auto status = gateway->text(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(str(*status, "text"),
            R"({"v":1,"type":"status","state":"idle","version":")" + kVersion + R"("})");
  EXPECT_EQ(inner->phase(), Phase(phase::Connected{false}));
  // Read as soon as the status has arrived, so the relay has to store its identity before it
  // reports.
  EXPECT_EQ(base::testing::read_text(dir.path() / "relay.json"),
            "{\n  \"server\": \"" + server("tls", "localhost") +
                "\",\n  \"room_id\": \"room-1\",\n  \"public_url\": \"https://pub.example\"\n}");
  // The approval uses up the code: later starts go by relay.json.
  EXPECT_EQ(config::Config::load(dir.path())->config.relay.enroll_code, "");
  EXPECT_TRUE(relay->status().enrolled);
}

TEST_F(RelayPeer, AuthenticatesWithTheStoredIdentityAndActsOnEveryAnswer) {
  struct Case {
    std::string state;
    Phase phase;
    bool identity_kept;
  };
  // Two of the answers drop the stored identity, the others keep it. Only "ok" leaves the
  // connection open.
  const std::vector<Case> cases = {
      {"ok", phase::Connected{true}, true},  {"pending", phase::AwaitingApproval{}, true},
      {"rejected", phase::Rejected{}, true}, {"reenroll_required", phase::CodeChanged{}, false},
      {"removed", phase::Removed{}, false},
  };
  auto key = keys->create("relay");
  ASSERT_TRUE(key);
  // No enrollment runs in this case, so the gateway has to be given the public key for room-9
  // beforehand; it couldn't verify the signature otherwise.
  gateway->command("trust", 0,
                   R"("room_id":"room-9","public_key":")" + base::hex(key->public_key()) + "\"");
  configure(server("tls"), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Saved anew in each round, since "reenroll_required" makes the relay delete it. The round
    // after that one still expects a valid signature for the trusted key, so the key itself must
    // survive the loss of the identity.
    ASSERT_TRUE(save_identity(dir.path(), Identity{server("tls"), "room-9", "https://pub"}));
    start();
    const int id = gateway->accept();
    bool sig = false;
    const json::Value auth = proof(id, "abcd", sig);
    EXPECT_EQ(str(auth, "type"), "auth");
    EXPECT_EQ(str(auth, "room_id"), "room-9");
    EXPECT_TRUE(sig) << "the gateway could not verify the authentication signature";
    gateway->send(id, R"({"v":1,"type":"auth_result","sharing":true,"state":")" + c.state + "\"}");
    if (c.state == "ok") {
      EXPECT_TRUE(gateway->text_of_type(id, "status"));
    } else {
      EXPECT_TRUE(gateway->closed(id));
    }
    EXPECT_EQ(testing::wait_for_phase(
                  *inner, [&](const Phase& p) { return p == c.phase; }, 30s),
              c.phase);
    EXPECT_EQ(load_identity(dir.path(), server("tls")).has_value(), c.identity_kept);
    if (c.state != "ok" && c.identity_kept) {
      // Settings unchanged: the relay stays stopped until asked to connect.
      relay->wake(true);
      // Connection ids grow, so a larger one proves a new connection rather than a late event of
      // the old one.
      EXPECT_GT(gateway->accept(), id);
    }
    runtime.reset();
    // Comes after the runtime is gone, when this relay can't connect any more. What is left of its
    // connections is then behind, and the next accept belongs to the next round's relay.
    gateway->barrier();
  }
}

TEST_F(RelayPeer, EnrollAnswersStopOrFailAsTheyShould) {
  struct Case {
    std::string answer;
    std::function<bool(const Phase&)> want;
  };
  // Builds a check for a WrongCode with exactly this retry time. With nullopt it demands that no
  // time is given, as for a bad code or a rate limit without retry_after.
  const auto at = [this](std::optional<base::WallTime> t) {
    return [t](const Phase& p) { return p == Phase(phase::WrongCode{t}); };
  };
  // The largest retry_after, 2 to the power of 64 minus 1 seconds, lies beyond what WallTime can
  // hold; it has to stop at the maximum instead of wrapping into the past. An auth_result is no
  // answer to an enrollment and counts as a lost connection.
  const std::vector<Case> cases = {
      {R"("type":"enroll_result","state":"bad_code")", at(std::nullopt)},
      {R"("type":"enroll_result","state":"rate_limited","retry_after":300)",
       at(clock.wall() + 300s)},
      {R"("type":"enroll_result","state":"rate_limited")", at(std::nullopt)},
      {R"("type":"enroll_result","state":"rate_limited","retry_after":18446744073709551615)",
       at(base::WallTime::max())},
      {R"("type":"enroll_result","state":"rejected")",
       [](const Phase& p) { return std::holds_alternative<phase::Rejected>(p); }},
      {R"("type":"enroll_result","state":"approved","room_id":"r")",
       [](const Phase& p) { return p == Phase(phase::Unreachable{"approved without a room ID"}); }},
      {R"("type":"auth_result","state":"ok")",
       [](const Phase& p) {
         return p == Phase(phase::Unreachable{"connection lost; reconnecting"});
       }},
  };
  configure(server("tls"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    start();
    const int id = gateway->accept();
    bool sig = false;
    (void)proof(id, "", sig);
    EXPECT_TRUE(sig) << "an empty nonce is signed as no bytes";
    // Each answer is the inside of a JSON object without its braces; the version and the braces
    // are added here.
    gateway->send(id, R"({"v":1,)" + c.answer + "}");
    const Phase got = testing::wait_for_phase(*inner, c.want, 30s);
    EXPECT_TRUE(c.want(got)) << describe(got);
    // A refused or broken enrollment may neither store an identity nor use up the code. The rounds
    // rely on this, as the config is saved once, before the loop.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "relay.json"));
    EXPECT_EQ(config::Config::load(dir.path())->config.relay.enroll_code, "CODE-1");
    runtime.reset();
    gateway->barrier();
  }
}

TEST_F(RelayPeer, ChallengeFailuresGiveTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(int)> act;
    std::string want;
  };
  // Each text is matched in full. The nonce "abc" is refused because three hex digits don't make
  // whole bytes, and the malformed message is seven characters long, hence column 7.
  const std::vector<Case> cases = {
      {"silence", [](int) {}, "no challenge"},
      {"ping first", [](int id) { gateway->send(id, R"({"v":1,"type":"ping"})"); },
       "expected a challenge, got Some(Ping)"},
      {"close", [](int id) { gateway->command("close", id); }, "expected a challenge, got None"},
      {"odd nonce",
       [](int id) { gateway->send(id, R"({"v":1,"type":"challenge","nonce":"abc"})"); },
       "bad challenge"},
      {"wrong version", [](int id) { gateway->send(id, R"({"v":2,"type":"ping"})"); },
       "protocol version 2 (this side speaks 1)"},
      {"malformed", [](int id) { gateway->send(id, R"({"v":1,)"); },
       "bad message: EOF while parsing an object at line 1 column 7"},
  };
  // Kept short because the silent case waits it out. The other cases act as soon as the connection
  // is accepted.
  timing.challenge = 300ms;
  configure(server("tls"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const int id = gateway->accept();
    c.act(id);
    // The phase's error holds the bare cause, which is what unreachable searches for; describe
    // puts the words about the relay server in front of it.
    EXPECT_EQ(unreachable(c.want), "can't reach the relay server: " + c.want);
    runtime.reset();
    gateway->barrier();
  }
}

TEST_F(RelayPeer, AMessageOverTheLimitEndsTheConnectionAndTheRelayTriesAgain) {
  // Longer than the 30 s that unreachable waits, so a missing challenge can't be what ends this
  // attempt.
  timing.challenge = 60s;
  timing.backoff_first = 20ms;
  configure(server("tls"));
  start();
  const int id = gateway->accept();
  // A single text of 17 MiB, 17825792 bytes.
  gateway->command("big_text", id, R"("size":)" + std::to_string(17u << 20));
  // Beast fails the connection; its text is the WebSocket client's own.
  EXPECT_EQ(unreachable("").rfind("can't reach the relay server: ", 0), 0u);
  EXPECT_GT(gateway->accept(), id);
}

TEST_F(RelayPeer, AnAuthenticationWithoutItsAnswerFails) {
  auto key = keys->create("relay");
  ASSERT_TRUE(key);
  configure(server("tls"), "");
  // An empty answer stands for a close by the gateway in place of a message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"v":1,"type":"ping"})", "unexpected answer Ping"},
      {"", "the gateway closed the connection"},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(save_identity(dir.path(), Identity{server("tls"), "room-9", "https://pub"}));
    start();
    const int id = gateway->accept();
    // The verdict goes unchecked here, as this case doesn't give the gateway the room's new key.
    bool sig = false;
    (void)proof(id, "ab", sig);
    if (answer.empty()) {
      gateway->command("close", id);
    } else {
      gateway->send(id, answer);
    }
    EXPECT_EQ(unreachable(want), "can't reach the relay server: " + want);
    // A failed attempt says nothing about the room's standing, so the identity has to stay, unlike
    // after "removed" or "reenroll_required".
    EXPECT_TRUE(load_identity(dir.path(), server("tls")));
    runtime.reset();
    gateway->barrier();
  }
}

TEST_F(RelayPeer, KeepAliveLosesTheConnectionOnlyAfterSilence) {
  // Ticks and silence are read on the relay's clock: here the real one.
  use_clock = &base::SystemClock::instance();
  timing.backoff_first = 20ms;
  timing.ping = 20ms;
  // A hundred ping intervals, which leaves room for slow answers as long as the gateway does
  // answer.
  timing.silence = 2s;
  configure(server("tls"));
  start();
  const int id = gateway->accept();
  // Switched on before the approval, so the pings that follow it have their answers from the
  // start.
  gateway->command("auto_pong", id, R"("on":true)");
  bool sig = false;
  (void)proof(id, "01", sig);
  gateway->command("approve", id, R"("room_id":"r","public_url":"https://p")");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(gateway->text_of_type(id, "ping"));
  }
  EXPECT_EQ(inner->phase(), Phase(phase::Connected{false}));
  // WebSocket ping frames and binary frames don't count as hearing from it.
  gateway->command("auto_pong", id, R"("on":false)");
  for (int i = 0; i < 3; ++i) {
    gateway->command("ping_frame", id);
    gateway->command("binary", id);
  }
  // Nobody closes the connection on the gateway's side, so this close is the relay giving up after
  // the silence.
  EXPECT_TRUE(gateway->closed(id));
  EXPECT_EQ(unreachable("connection lost"),
            "can't reach the relay server: connection lost; reconnecting");
  EXPECT_GT(gateway->accept(), id);
}

TEST_F(RelayPeer, AMalformedOrForeignVersionMessageLosesTheConnection) {
  timing.backoff_first = 20ms;
  for (const std::string bad : {R"({"v":1,"type":)", R"({"v":3,"type":"ping"})"}) {
    SCOPED_TRACE(bad);
    configure(server("tls"));
    // enrolled() plays an enrollment, but the identity left by the previous round would make the
    // relay authenticate instead. The configure call above has brought back the code that the
    // approval cleared.
    std::filesystem::remove(dir.path() / "relay.json");
    start();
    const int id = enrolled();
    gateway->send(id, bad);
    EXPECT_TRUE(gateway->closed(id));
    // Once the room is connected, the phase shows the same text whatever ended the connection.
    // Before the challenge, the same kinds of message are named in the phase itself.
    EXPECT_EQ(unreachable("connection lost"),
              "can't reach the relay server: connection lost; reconnecting");
    EXPECT_GT(gateway->accept(), id);
    runtime.reset();
    gateway->barrier();
  }
}

// The log says why a connection was lost: the gateway's close, the end of the
// stream without one, or what the gateway sent.
TEST_F(RelayPeer, ALostConnectionLogsWhy) {
  timing.backoff_first = 20ms;
  struct Case {
    std::string name;
    std::function<void(int)> end;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a close frame", [](int id) { gateway->command("close", id); },
       "relay: connection lost: the gateway closed the connection (no code)"},
      {"a dropped connection", [](int id) { gateway->command("drop", id); },
       "relay: connection lost: the connection ended without a close frame"},
      {"a malformed text", [](int id) { gateway->send(id, R"({"v":1,"type":)"); },
       "relay: connection lost: bad message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(server("tls"));
    std::filesystem::remove(dir.path() / "relay.json");
    // Made anew in each round and before start, so it holds the lines of this round's relay alone.
    base::testing::LogCapture log;
    start();
    c.end(enrolled());
    (void)unreachable("connection lost");
    // Looked up after the phase has changed, by which time the reason has to be in the log. The
    // malformed case gives just the start of its line.
    EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    runtime.reset();
    gateway->barrier();
  }
}

TEST_F(RelayPeer, StatusCarriesPresenceViewAndHealthOnlyWhenTheyChange) {
  configure(server("tls"));
  start();
  const int id = enrolled();
  gw::Health h{"Room", "host", {"10.0.0.5"}, 80, {}, std::nullopt, 0, std::nullopt};
  relay->set_health(h);
  auto s = gateway->text(id);
  ASSERT_TRUE(s);
  // The whole text is compared: a field without a value is left out, while the empty problems list
  // and revision 0 are written.
  EXPECT_EQ(str(*s, "text"),
            R"({"v":1,"type":"status","state":"idle","version":")" + kVersion +
                R"(","health":{"room_name":"Room",)"
                R"("host_name":"host","addresses":["10.0.0.5"],"web_port":80,"problems":[],)"
                R"("managed_revision":0}})");
  relay->set_health(h);  // equal: nothing goes out
  // A fence again: a status caused by the equal health would reach the gateway ahead of the pong
  // and be read in its place.
  gateway->send(id, R"({"v":1,"type":"ping"})");
  auto pong = gateway->text(id);
  ASSERT_TRUE(pong);
  EXPECT_EQ(str(*pong, "text"), R"({"v":1,"type":"pong"})");

  // One change, one status: each carries the presence and the health as they
  // stand when it goes out.
  h.problems = {"no video"};
  relay->set_health(h);
  auto health = gateway->text_of_type(id, "status");
  ASSERT_TRUE(health);
  EXPECT_NE(str(*health, "text").find(R"("state":"idle")"), std::string::npos);
  EXPECT_NE(str(*health, "text").find(R"("problems":["no video"])"), std::string::npos);
  relay->set_presence(gw::Presence::Presenting, gw::View{1280, 720});
  auto both = gateway->text_of_type(id, "status");
  ASSERT_TRUE(both);
  const std::string t = str(*both, "text");
  // Only the presence has changed, yet the health published earlier is sent along. The view
  // appears for the first time here; the idle statuses had none.
  EXPECT_NE(
      t.find(R"("state":"presenting","version":")" + kVersion + R"(","view":{"w":1280,"h":720})"),
      std::string::npos)
      << t;
  EXPECT_NE(t.find(R"("problems":["no video"])"), std::string::npos) << t;
}

TEST_F(RelayPeer, ManagedSettingsAndTheirBackgroundAreStoredAndReported) {
  configure(server("tls"));
  start();
  const int id = enrolled();
  const std::size_t size = managed::kMaxBackground;
  const std::string sha = image_sha(size);
  // A fatal failure inside the helper leaves just the helper. The wrapper makes it end this case
  // too.
  ASSERT_NO_FATAL_FAILURE(name_background(id, sha));

  // Revision and background hash travel inside the health, and a relay without a published health
  // sends none. Without this call the status after the upload couldn't show either.
  relay->set_health(gw::Health{"Room", "host", {}, 80, {}, std::nullopt, 0, std::nullopt});
  ASSERT_TRUE(gateway->text_of_type(id, "status"));
  // Exactly 6 MiB arrives whole over the WebSocket and is stored.
  push_background(id, size, sha);
  // Its arrival also marks the end of the storing, so the file can be looked up right after it.
  auto after = gateway->text_of_type(id, "status");
  ASSERT_TRUE(after);
  EXPECT_NE(str(*after, "text").find(R"("managed_revision":4,"background_sha256":")" + sha + "\"}"),
            std::string::npos);
  EXPECT_EQ(managed::on_disk(dir.path()), sha);

  // One byte more: only the log line, no status; the connection stays.
  push_background(id, size + 1, sha);
  gateway->send(id, R"({"v":1,"type":"ping"})");
  auto pong = gateway->text(id);
  ASSERT_TRUE(pong);
  EXPECT_EQ(str(*pong, "text"), R"({"v":1,"type":"pong"})");

  // Empty settings without a background take back what revision 4 brought: both the settings file
  // and the image have to be gone by the time the status arrives.
  gateway->send(id, R"({"v":1,"type":"managed","revision":5,"group":"g","settings":{}})");
  ASSERT_TRUE(gateway->text_of_type(id, "status"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "managed.json"));
  EXPECT_FALSE(config::managed::background_path(dir.path()));
}

TEST_F(RelayPeer, TheAdminThreadServesOthersWhileABackgroundIsStored) {
  testing::HeldWriter held;
  const std::string sha = image_sha(4096);
  const int id = holding_a_background(held, sha);
  ASSERT_FALSE(HasFailure());

  // Stands in for a console request: a task on the admin thread's loop.
  auto answered = std::make_shared<std::promise<void>>();
  auto done = answered->get_future();
  // The task shares ownership of the promise, so it can still run without harm after the wait
  // below has given up.
  boost::asio::post(runtime->executor(), [answered] { answered->set_value(); });
  const bool answered_in_time = done.wait_for(10s) == std::future_status::ready;
  // Not fatal, so that the writer is released below even when the answer came too late.
  EXPECT_TRUE(answered_in_time) << "the admin thread waited while the background was being written";

  held.release();
  auto after = gateway->text_of_type(id, "status");
  ASSERT_TRUE(after);
  EXPECT_EQ(managed::on_disk(dir.path()), sha);
}

TEST_F(RelayPeer, PresenceAndHealthPublishedTogetherGiveTwoStatusesCarryingBoth) {
  testing::HeldWriter held;
  const std::string sha = image_sha(4096);
  // The loop is busy storing the background while both are published, so
  // both are news by the time it looks again.
  const int id = holding_a_background(held, sha);
  ASSERT_FALSE(HasFailure());
  relay->set_presence(gw::Presence::Presenting, gw::View{1280, 720});
  relay->set_health(
      gw::Health{"Room", "host", {"10.0.0.5"}, 80, {"no video"}, std::nullopt, 0, std::nullopt});
  held.release();

  // The health was published with revision 0 and no background, yet revision 4 and the hash are
  // expected: the relay fills in what it has stored itself.
  const std::string both =
      R"({"v":1,"type":"status","state":"presenting","version":")" + kVersion +
      R"(","view":{"w":1280,"h":720},"health":{"room_name":"Room","host_name":"host",)"
      R"("addresses":["10.0.0.5"],"web_port":80,"problems":["no video"],"managed_revision":4,)"
      R"("background_sha256":")" +
      sha + R"("}})";
  // The stored background's status, then one for each notice; each reads
  // both values as they are.
  for (const char* which : {"the background's", "the first notice's", "the second notice's"}) {
    SCOPED_TRACE(which);
    auto t = gateway->text(id);
    ASSERT_TRUE(t);
    EXPECT_EQ(str(*t, "text"), both);
  }
  gateway->send(id, R"({"v":1,"type":"ping"})");
  auto pong = gateway->text(id);
  ASSERT_TRUE(pong);
  EXPECT_EQ(str(*pong, "text"), R"({"v":1,"type":"pong"})") << "no further status";
}

TEST_F(RelayPeer, SessionStartWithoutAHandlerEndsAsUnsupported) {
  configure(server("tls"));
  start();
  const int id = enrolled();
  // This signal names a session that hasn't started. It must draw no answer, since the next text
  // read is the end of the session below.
  gateway->send(id, R"({"v":1,"type":"signal","session_id":"s1","payload":"x"})");
  // The client address isn't a valid one, which makes no difference here: the reason is still
  // "unsupported".
  gateway->send(id, R"({"v":1,"type":"session_start","session_id":"s1","client_ip":"nope"})");
  auto end = gateway->text(id);
  ASSERT_TRUE(end);
  EXPECT_EQ(
      str(*end, "text"),
      R"({"v":1,"type":"session_end","session_id":"s1","reason":"unsupported","relayed":false})");
}

TEST_F(RelayPeer, WakeUpsCloseOnlyWhenTheSettingsNoLongerHold) {
  configure(server("tls"));
  start();
  // During the enrollment wait: a close frame, then a new attempt at once.
  int id = gateway->accept();
  bool sig = false;
  const json::Value first = proof(id, "01", sig);
  relay->wake(false);
  // 1005 is the WebSocket code for a close frame that carries no status of its own. An end without
  // a close frame would not give it.
  EXPECT_EQ(gateway->closed(id), 1005);
  id = gateway->accept();
  const json::Value second = proof(id, "02", sig);
  // An enrollment that was broken off keeps its key for the next attempt. Only forget, further
  // down, leads to a new one.
  EXPECT_EQ(str(first, "public_key"), str(second, "public_key"));

  gateway->command("approve", id, R"("room_id":"r","public_url":"https://p")");
  ASSERT_TRUE(gateway->text_of_type(id, "status"));
  relay->wake(false);  // same server, enabled, enrolled: the connection stays
  gateway->send(id, R"({"v":1,"type":"ping"})");
  auto pong = gateway->text(id);
  ASSERT_TRUE(pong);
  EXPECT_EQ(str(*pong, "text"), R"({"v":1,"type":"pong"})");

  // Forget (with a code entered again): a close frame, then an enrollment
  // with a new key.
  configure(server("tls"));
  // The code has to be saved before this call: the approval cleared the old one, and a relay
  // without identity and code has nothing to enroll with.
  ASSERT_TRUE(relay->forget());
  EXPECT_EQ(gateway->closed(id), 1005);
  id = gateway->accept();
  const json::Value third = proof(id, "03", sig);
  EXPECT_EQ(str(third, "type"), "enroll");
  EXPECT_NE(str(third, "public_key"), str(first, "public_key"));
  EXPECT_TRUE(sig);
}

TEST_F(RelayPeer, TransportFailuresGiveTheirTextsAndRetry) {
  // The stalling listeners are waited out in full, so the limits they run into are short.
  timing.connect = ConnectLimits{5s, 300ms, 300ms, 300ms, 300ms};
  struct Case {
    std::string listener;
    std::string host;
    std::string want;
  };
  // Where a text ends in a colon and a space, just its start is fixed and the rest is left open.
  const std::vector<Case> cases = {
      {"untrusted", "127.0.0.1",
       R"(certificate or TLS error: certificate verify failed (SSL routines): "self-signed certificate")"},
      {"wrongname", "127.0.0.1",
       R"(certificate or TLS error: certificate verify failed (SSL routines): "IP address mismatch")"},
      {"wrongname", "localhost",
       R"(certificate or TLS error: certificate verify failed (SSL routines): "hostname mismatch")"},
      {"tls12", "127.0.0.1", "certificate or TLS error: "},
      {"stall_tcp", "127.0.0.1", "timed out in the TLS handshake"},
      {"stall_tls", "127.0.0.1", "timed out opening the WebSocket"},
      {"http404", "127.0.0.1", "opening the WebSocket: "},
      {"closed", "127.0.0.1", "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener + " " + c.host);
    configure(server(c.listener, c.host));
    start();
    // Searches instead of comparing, as the description has words in front of the cause and, for
    // some listeners, more after it. If the wait times out, the text of another phase lacks the
    // cause and fails here.
    EXPECT_NE(unreachable(c.want).find(c.want), std::string::npos);
    // It tries again: the same text comes back after another attempt.
    runtime.reset();
  }
}

TEST_F(RelayPeer, AGatewayThatStopsReadingFailsTheSend) {
  // Connecting and the TLS handshake keep ample time; the last two limits are cut to 300 ms so
  // that the blocked send fails soon.
  timing.connect = ConnectLimits{5s, 5s, 5s, 300ms, 300ms};
  configure(server("tls"));
  start();
  const int id = enrolled();
  gateway->command("stop_reading", id);
  // A room name of 32 MiB makes a status far larger than socket buffers usually take. A small one
  // would fit into them, and the send would succeed although nobody reads.
  gw::Health h{std::string(32u << 20, 'x'), "host", {}, 80, {}, std::nullopt, 0, std::nullopt};
  relay->set_health(h);
  EXPECT_EQ(unreachable("the gateway"),
            "can't reach the relay server: the gateway stopped reading");
}

TEST_F(RelayPeer, ARefusedPortBacksOffAndKeepsShowingTheFailure) {
  timing.backoff_first = 20ms;
  timing.backoff_max = 40ms;
  configure(server("closed"));
  start();
  EXPECT_NE(unreachable("Connection refused").find("Connection refused"), std::string::npos);
  // Later attempts keep the failure showing instead of "connecting": every
  // change of phase is logged, so none can pass unseen.
  base::testing::LogCapture log;
  relay->wake(false);
  // Waits for a phase that must not come, so the full 300 ms pass when all is well. With a
  // back-off of 20 to 40 ms this leaves time for several attempts. The phase handed back at the
  // end is the one still showing.
  const Phase p = testing::wait_for_phase(
      *inner, [](const Phase& x) { return std::holds_alternative<phase::Connecting>(x); }, 300ms);
  EXPECT_TRUE(std::holds_alternative<phase::Unreachable>(p));
  // A phase that lasts a moment could slip past the wait above, but not past the log.
  EXPECT_FALSE(log.contains("relay: connecting"));
}

}  // namespace
}  // namespace relay

namespace relay {
namespace {

// A browser session that greets, echoes, reports pairing on "pair" and
// ends on "end" or when its signals stop.
class EchoHandler final : public BrowserHandler {
 public:
  // Passes its arguments by value to a static coroutine, which owns them while it is suspended and
  // doesn't need the handler object.
  async::Task<SessionEnd> start(std::string, boost::asio::ip::address client_ip,
                                boost::asio::ip::address, async::Receiver<std::string> signals,
                                async::Sender<gw::SessionOut> out) override {
    return run(client_ip.to_string(), std::move(signals), std::move(out));
  }

 private:
  static async::Task<SessionEnd> run(std::string client, async::Receiver<std::string> signals,
                                     async::Sender<gw::SessionOut> out) {
    // Sent before any signal is read, so a test sees the session start, and which client address
    // it was given, without sending anything.
    out.try_send(gw::SessionOut(gw::session_out::Signal{"hello " + client}));
    for (;;) {
      auto s = co_await signals.receive();
      // No value means that the signals were closed, which happens when a second start takes over
      // the id. It leads to the same end as an "end" signal.
      if (!s || *s == "end") {
        break;
      }
      if (*s == "pair") {
        out.try_send(gw::SessionOut(gw::session_out::Paired{}));
      } else {
        out.try_send(gw::SessionOut(gw::session_out::Signal{"echo " + *s}));
      }
    }
    signals.close();
    out.reset();
    // The two values come out as "reason" and "relayed" of the session_end that the relay sends.
    co_return SessionEnd{"client_left", true};
  }
};

TEST_F(RelayPeer, BrowserSessionsAreRoutedAndEndExactlyOnce) {
  configure(server("tls"));
  start();
  // Set after start but before the enrollment, so it is in place before the gateway can open a
  // session.
  relay->set_browser_handler(std::make_shared<EchoHandler>());
  const int id = enrolled();
  // An absent text becomes an empty string, which fails the comparison it is used in instead of
  // being dereferenced.
  const auto next_text = [&] {
    auto t = gateway->text(id);
    return t ? str(*t, "text") : std::string();
  };
  gateway->send(id, R"({"v":1,"type":"session_start","session_id":"s1","client_ip":"10.1.2.3"})");
  EXPECT_EQ(next_text(), R"({"v":1,"type":"signal","session_id":"s1","payload":"hello 10.1.2.3"})");
  gateway->send(id, R"({"v":1,"type":"signal","session_id":"s1","payload":"a"})");
  EXPECT_EQ(next_text(), R"({"v":1,"type":"signal","session_id":"s1","payload":"echo a"})");
  gateway->send(id, R"({"v":1,"type":"signal","session_id":"s1","payload":"pair"})");
  EXPECT_EQ(next_text(), R"({"v":1,"type":"session_paired","session_id":"s1"})");
  gateway->send(id, R"({"v":1,"type":"signal","session_id":"s1","payload":"end"})");
  EXPECT_EQ(
      next_text(),
      R"({"v":1,"type":"session_end","session_id":"s1","reason":"client_left","relayed":true})");
  // After its end a session's signals go nowhere.
  gateway->send(id, R"({"v":1,"type":"signal","session_id":"s1","payload":"b"})");
  // The pong as the next text shows that the signal before it drew neither an echo nor a second
  // end.
  gateway->send(id, R"({"v":1,"type":"ping"})");
  EXPECT_EQ(next_text(), R"({"v":1,"type":"pong"})");

  // A second start with the same id closes the first one's signals.
  gateway->send(id, R"({"v":1,"type":"session_start","session_id":"s2","client_ip":"bad"})");
  EXPECT_EQ(next_text(), R"({"v":1,"type":"signal","session_id":"s2","payload":"hello 0.0.0.0"})");
  gateway->send(id, R"({"v":1,"type":"session_start","session_id":"s2","client_ip":"::1"})");
  // The first session's end and the second one's greeting come from two separate coroutines and
  // may arrive in either order, so they are compared as a multiset.
  std::multiset<std::string> got = {next_text(), next_text()};
  EXPECT_EQ(
      got,
      (std::multiset<std::string>{
          R"({"v":1,"type":"signal","session_id":"s2","payload":"hello ::1"})",
          R"({"v":1,"type":"session_end","session_id":"s2","reason":"client_left","relayed":true})"}));
  // The first one's end leaves its successor's signals in place.
  gateway->send(id, R"({"v":1,"type":"signal","session_id":"s2","payload":"c"})");
  EXPECT_EQ(next_text(), R"({"v":1,"type":"signal","session_id":"s2","payload":"echo c"})");
}

TEST_F(RelayPeer, ClosingDoesNotWaitForTheGatewaysAnswer) {
  // Far past the test's own limit: waiting for the answer would fail it.
  timing.connect.close = 1h;
  configure(server("tls"));
  start();
  const int id = gateway->accept();
  bool sig = false;
  (void)proof(id, "01", sig);
  gateway->command("stop_reading", id);  // it never answers the close frame
  relay->wake(false);
  // The new connection comes although the old gateway side stays mute, so the relay can't have
  // waited out the close limit.
  EXPECT_GT(gateway->accept(), id);
}

TEST_F(RelayPeer, AnUnansweredAuthenticationGivesWayToWakeUpsAndTimesOut) {
  auto key = keys->create("relay");
  ASSERT_TRUE(key);
  // Far beyond the test's waits, so in the first half only the wake-up can end the wait for the
  // answer.
  timing.answer = 1h;
  configure(server("tls"), "");
  ASSERT_TRUE(save_identity(dir.path(), Identity{server("tls"), "room-9", "https://pub"}));
  start();
  int id = gateway->accept();
  bool sig = false;
  (void)proof(id, "ab", sig);
  // Disconnect takes effect at once, with a close frame.
  config::Config c;
  // The same server with the relay switched off: the settings no longer hold, so the wake-up has
  // to close the connection.
  c.relay = {server("tls"), "", false};
  ASSERT_TRUE(c.save(dir.path()));
  relay->wake(false);
  EXPECT_TRUE(reaches<phase::TurnedOff>());
  EXPECT_EQ(gateway->closed(id), 1005);
  runtime.reset();
  gateway->barrier();

  // No answer within the limit is a failed attempt, retried after a back-off.
  timing.answer = 200ms;
  timing.backoff_first = 20ms;
  // Switches the relay on again without saving an identity. Turning it off has left relay.json in
  // place, so this start authenticates once more.
  configure(server("tls"), "");
  start();
  id = gateway->accept();
  (void)proof(id, "cd", sig);
  EXPECT_EQ(unreachable("no answer"),
            "can't reach the relay server: no answer to the authentication");
  EXPECT_GT(gateway->accept(), id);
}

// Tells the gateway which address a browser's media is offered on.
class LocalIpHandler final : public BrowserHandler {
 public:
  async::Task<SessionEnd> start(std::string, boost::asio::ip::address,
                                boost::asio::ip::address local_ip, async::Receiver<std::string>,
                                async::Sender<gw::SessionOut> out) override {
    // Passes on just the local address; the signals are dropped, as this session ends right after
    // its single message.
    return run(local_ip.to_string(), std::move(out));
  }

 private:
  static async::Task<SessionEnd> run(std::string local, async::Sender<gw::SessionOut> out) {
    out.try_send(gw::SessionOut(gw::session_out::Signal{"media on " + local}));
    co_return SessionEnd{"client_left", false};
  }
};

TEST_F(RelayPeer, BrowserMediaOverAnIpv6GatewayUsesTheRoomsIpv4Address) {
  // An IPv6 host needs its brackets in the URL, because the port follows after another colon.
  configure(server("tls6", "[::1]"));
  start();
  relay->set_browser_handler(std::make_shared<LocalIpHandler>());
  const int id = enrolled();
  gateway->send(id, R"({"v":1,"type":"session_start","session_id":"s1","client_ip":"::1"})");
  auto t = gateway->text_of_type(id, "signal");
  ASSERT_TRUE(t);
  // The media socket listens on IPv4 only: ::1 would be answered, never reached.
  EXPECT_EQ(str(*t, "text"),
            R"({"v":1,"type":"signal","session_id":"s1","payload":"media on 127.0.0.1"})");
}

TEST_F(RelayPeer, AStopDuringAnAttemptIsNoFailure) {
  // With an hour for the upgrade, nothing but the stop can end this attempt.
  timing.connect.websocket = 1h;
  gateway->barrier();  // no earlier test's stalled connection counts
  configure(server("stall_tls"));
  base::testing::LogCapture log;
  start();
  // The relay is past TLS and waits for the upgrade's answer.
  ASSERT_TRUE(gateway->next([](const json::Value& e) { return str(e, "ev") == "stalled"; }));
  // Destroys the runtime while the attempt is still suspended in its wait for the upgrade.
  runtime.reset();
  // The whole list is compared, so any further line, such as one about a failed attempt, fails the
  // case.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"relay: connecting"});
}

}  // namespace
}  // namespace relay
