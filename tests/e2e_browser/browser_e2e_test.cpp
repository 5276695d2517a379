// A browser presenter end to end: headless Chromium pairs with the room's
// code through the Node fake gateway and the real relay, its offer is answered
// with the room's MAC, and its video reaches the real receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "async/runtime.hpp"
#include "base/temp_dir.hpp"
#include "base/testing/ports.hpp"
#include "config/config.hpp"
#include "config/testing/map_source.hpp"
#include "control/testing/doubles.hpp"
#include "keystore/testing/memory_secret_store.hpp"
#include "peer_process.hpp"
#include "relay/inner.hpp"
#include "relay/testing/fake_gateway.hpp"
#include "relay/testing/relay.hpp"
#include "server/browser/handler.hpp"
#include "server/media/start.hpp"
#include "server/media/testing/fakes.hpp"

namespace {

using namespace std::chrono_literals;
using relay::testing::FakeGateway;
using relay::testing::num;
using relay::testing::str;
namespace cs = control::server;

// Runs browser sessions through a real room server, media pipeline and relay, with headless
// Chromium as the presenter and a Node gateway in between. The suite shares this gateway; SetUp
// builds the rest afresh and takes the relay through challenge and approval, so a test begins with
// a live connection. `visit` then carries signals both ways on two threads and sets off the chosen
// ending. The tests compare two accounts of a session: what the gateway saw, in `Seen`, and what
// the page reported, in `lines`.
FakeGateway* gateway = nullptr;

// Called by the tests that open a page, which skip themselves when a piece is absent.
bool have_chromium() {
  return e2e::have_program("node") && e2e::have_program("/usr/bin/chromium") &&
         std::filesystem::exists(std::string(MV_SOURCE_DIR) +
                                 "/tests/peers/node_modules/playwright-core") &&
         std::filesystem::exists(std::string(MV_SOURCE_DIR) +
                                 "/tests/peers/node_modules/@noble/curves");
}

// What the gateway saw of one browser session.
struct Seen {
  std::vector<std::string> payloads;  // the room's signals
  bool paired = false;
  // Empty until a session_end arrives. If it is still empty after `watch`, the gateway went quiet
  // before the session ended.
  std::optional<std::string> reason;
  // Set together with `reason`. An empty optional doesn't equal false, so a test expecting false
  // also proves that the session ended.
  std::optional<bool> relayed;
};

class BrowserE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gateway = new FakeGateway(); }
  static void TearDownTestSuite() {
    delete gateway;
    gateway = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(gateway->ready()) << "the Node fake gateway did not start";
    // In order: 30 seconds for pairing, 10 for the heartbeat, 120 for not sharing.
    shared = cs::testing::vp8_room(session::Timeouts::from_secs(30, 10, 120));
    // Created without TLS, since browsers arrive through the relay, and without media, which
    // set_media supplies once the pipeline runs.
    server = cs::Server::create(nullptr, shared, nullptr, nullptr, {}, nullptr);
    server::media::StartDeps deps;
    // The counter is atomic because the test thread reads it while the media side delivers frames.
    // The callback holds `this`, so the pipeline must be gone before the fixture is; TearDown sees
    // to that.
    deps.post_frame = [this] {
      ++frames;
      return true;
    };
    // Volume 0 and a silent output let the test run on a machine with no sound device.
    deps.volume = std::make_shared<server::audio::Volume>(0);
    deps.thread.open_audio = server::media::testing::silent_output();
    deps.bind_ip = transport::rtc::IpAddr::v4(127, 0, 0, 1);
    auto started = server::media::start(media_port.number(), deps);
    ASSERT_TRUE(started) << started.error();
    media = std::move(*started);
    server->set_media(media->handle());

    config::Config c;
    c.room_name = "Room";
    // The relay finds the gateway through the saved config, so this must be on disk before
    // make_relay gets the directory. The gateway's certificate is accepted by way of the CA passed
    // in trusted_pem.
    c.relay = {"https://127.0.0.1:" + std::to_string(gateway->port("tls")), "CODE-1", true};
    ASSERT_TRUE(c.save(dir.path()));
    relay::TestOptions o;
    o.timing.connect = relay::ConnectLimits{5s, 5s, 5s, 5s, 5s};
    o.timing.challenge = 5s;
    o.timing.backoff_first = 5s;
    o.timing.backoff_max = 10s;
    o.keys = keys;
    o.policy = std::make_shared<config::testing::MapSource>();
    o.trusted_pem = gateway->ca_pem();
    relay_.emplace(relay::testing::make_relay(dir.path(), std::move(o)).relay);
    // Set before spawn, so no session can reach the relay before there is a handler for it.
    relay_->set_browser_handler(std::make_shared<server::browser::Handler>(server));
    runtime = async::Runtime::start("admin", 2);
    relay_->spawn(*runtime);

    // Blocks until the relay has connected. The id picks out this test's connection on the shared
    // gateway; a negative one means that none came.
    id = gateway->accept();
    ASSERT_GE(id, 0);
    // The steps must keep this order: the relay's answer to the challenge is awaited before
    // approval is sent. The status message at the end shows that the relay has taken the approval,
    // so sessions can begin.
    gateway->command("challenge", id, R"("nonce":"0102")");
    ASSERT_TRUE(gateway->text(id));
    gateway->command("approve", id, R"("room_id":"room-1","public_url":"https://pub.example")");
    ASSERT_TRUE(gateway->text_of_type(id, "status"));
  }
  void TearDown() override {
    // The media side first: its session's end wakes the browser sessions on the runtime.
    media.reset();
    runtime.reset();
    gateway->barrier();
  }

  std::string code() {
    return shared->with_rotator([](pairing::code::CodeRotator& r) { return r.code(); });
  }
  // Plays the gateway's notice of a new browser. The arguments go into the JSON unescaped, so they
  // must not contain quotes or backslashes. `client_ip` may be any other text, which the
  // ninth-session test uses.
  void start_session(const std::string& session, const char* client_ip = "127.0.0.1") {
    gateway->send(id, R"({"v":1,"type":"session_start","session_id":")" + session +
                          R"(","client_ip":")" + client_ip + R"("})");
  }
  // The gateway's view of `session` until its end; each room signal is also
  // handed to `to_browser`.
  Seen watch(const std::string& session,
             const std::function<void(const std::string&)>& to_browser) {
    Seen seen;
    while (!seen.reason) {
      // No text means that the wait ran out or the connection is gone; the test fails here instead
      // of looping on.
      auto t = gateway->text(id);
      if (!t) {
        ADD_FAILURE() << "the gateway heard nothing more of " << session;
        break;
      }
      auto m = json::parse(str(*t, "text"));
      // The connection also carries messages that belong to no session or to another one; these
      // are dropped.
      if (!m || str(*m, "session_id") != session) {
        continue;
      }
      const std::string type = str(*m, "type");
      if (type == "signal") {
        seen.payloads.push_back(str(*m, "payload"));
        // An empty function is allowed, for a session with no page behind it.
        if (to_browser) {
          to_browser(seen.payloads.back());
        }
      } else if (type == "session_paired") {
        seen.paired = true;
      } else if (type == "session_end") {
        seen.reason = str(*m, "reason");
        const json::Value* r = m->find("relayed");
        // A missing or non-boolean field counts as false, so `relayed` always has a value once the
        // end was seen.
        seen.relayed = r && r->is_bool() && r->as_bool();
      }
    }
    return seen;
  }

  // What ends a session once the browser's video flows and its data channel
  // is open: the browser leaves, the room ends it, or the browser offers
  // again with a spoiled MAC.
  enum class Ending { Leave, RoomEnds, BadOffer };

  // Runs one browser presenter through a session, bridging its signals to
  // the gateway, until `ending` has ended it. `lines` gets what the page
  // reported.
  Seen visit(const std::string& session, const std::string& code, bool spoil_mac,
             std::vector<nlohmann::json>& lines, Ending ending = Ending::Leave) {
    e2e::PeerProcess browser(
        {"node", std::string(MV_SOURCE_DIR) + "/tests/e2e_browser/browser_presenter.js"},
        std::string(MV_BINARY_DIR) + "/e2e_browser_" + session + ".log");
    if (!browser.running()) {
      ADD_FAILURE() << "the browser did not start";
      return {};
    }
    // Starting Chromium can be slow, hence the long wait. The session is opened only after the
    // page is ready, so that the launch doesn't use up the room's pairing time.
    auto ready = browser.read(60s);
    if (!ready || ready->value("event", "") != "ready") {
      ADD_FAILURE() << "the page did not load: " << (ready ? ready->dump() : "nothing");
      return {};
    }
    start_session(session);
    browser.write({{"start", {{"code", code}, {"session", session}, {"spoilMac", spoil_mac}}}});
    // The bridge thread and this one both write to the browser process; the lock keeps their
    // messages from mixing.
    std::mutex write_mutex;
    Seen seen;
    std::atomic<bool> ended = false;
    // The bridge carries the room's signals to the page while the loop below carries the page's to
    // the room. It alone writes `seen`, which must not be read before the join.
    std::thread bridge([&] {
      seen = watch(session, [&](const std::string& payload) {
        std::lock_guard lock(write_mutex);
        browser.write({{"signal", payload}});
      });
      ended = true;
    });
    std::atomic<bool> left = false;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    bool dc_open = false;
    while (!ended && std::chrono::steady_clock::now() < give_up) {
      // The short wait lets the loop notice `ended` within about 100 ms even when the page is
      // silent.
      auto line = browser.read(100ms);
      if (line) {
        lines.push_back(*line);
        if (line->contains("signal")) {
          const std::string text = (*line)["signal"];
          // The page's signal is itself JSON text but travels as a string: dump escapes it, so
          // {"type":"x"} is sent as "{\"type\":\"x\"}".
          gateway->send(
              id,
              nlohmann::json{
                  {"v", 1}, {"type", "signal"}, {"session_id", session}, {"payload", text}}
                  .dump());
        }
        // Latched, because the page's dc-open report is a single line while the frames may reach
        // 15 many lines later.
        dc_open = dc_open || line->value("event", "") == "dc-open";
        if (line->contains("error")) {
          ADD_FAILURE() << "page: " << line->dump();
        }
      }
      // At 14 frames the test stops before the exchange and `left` stays false; from 15 on the
      // exchange succeeds once, so the ending is set off a single time though the loop runs on. A
      // session whose first offer is refused gets no frames and never comes here.
      if (dc_open && frames >= 15 && !left.exchange(true)) {
        std::lock_guard lock(write_mutex);
        switch (ending) {
          case Ending::Leave:
            browser.write({{"leave", true}});
            break;
          case Ending::RoomEnds:
            // The room ends the session from its own side; the page is told nothing by the test
            // and must hear of it from the room.
            shared->end_session();
            break;
          case Ending::BadOffer:
            browser.write({{"reoffer", true}});
            break;
        }
      }
    }
    // After this `seen` is complete and belongs to this thread alone.
    bridge.join();
    // The room's last words take the data channel, not the gateway: the page
    // may tell of them after the gateway has told of the end.
    const auto last_words_by = std::min(give_up, std::chrono::steady_clock::now() + 10s);
    // A browser that leaves by itself isn't owed a Bye, so that ending skips the wait. The limit
    // is 10 seconds or what is left of the 60, whichever is less: a session that ends after 55
    // seconds leaves 5.
    while (ending != Ending::Leave && !said(lines, "room", "bye") &&
           std::chrono::steady_clock::now() < last_words_by) {
      if (auto line = browser.read(100ms)) {
        lines.push_back(*line);
      }
    }
    browser.write({{"quit", true}});
    browser.finish(10s);
    return seen;
  }

  // A line without `key` reads as an empty string and so doesn't match, provided `value` isn't
  // empty.
  static bool said(const std::vector<nlohmann::json>& lines, const std::string& key,
                   const std::string& value) {
    for (const auto& l : lines) {
      if (l.value(key, "") == value) {
        return true;
      }
    }
    return false;
  }

  base::testing::TempDir dir{"mv-e2e-browser"};
  // The browser sends its media here.
  const base::testing::ReservedPort media_port = base::testing::reserve_port();
  // Must stay above `keys`, whose initializer uses it and `dir`: members are initialized in the
  // order of their declaration.
  keystore::testing::MemorySecretStore secrets;
  std::shared_ptr<keystore::KeyStore> keys = std::make_shared<keystore::KeyStore>(
      dir.path(), true, secrets, keystore::enclave::platform());
  std::shared_ptr<cs::Shared> shared;
  std::shared_ptr<cs::Server> server;
  std::atomic<int> frames{0};
  std::unique_ptr<server::media::Pipeline> media;
  // Default destruction runs from the last member up and would end this before `media`. TearDown
  // resets both by hand to get the opposite order.
  std::unique_ptr<async::Runtime> runtime;
  std::optional<relay::Relay> relay_;
  int id = -1;
};

TEST_F(BrowserE2e, ABrowserPairsSharesItsScreenAndLeaves) {
  if (!have_chromium()) {
    GTEST_SKIP() << "needs node, /usr/bin/chromium and tests/peers/node_modules";
  }
  std::vector<nlohmann::json> lines;
  // The default ending applies: once video flows and the data channel is open, the page is told to
  // leave, which gives the reason "client_left".
  const Seen seen = visit("b1", code(), false, lines);
  EXPECT_TRUE(seen.paired);
  EXPECT_EQ(seen.reason, "client_left");
  EXPECT_EQ(seen.relayed, false);
  EXPECT_GE(frames.load(), 15);
  bool confirmed = false, answered = false;
  for (const auto& l : lines) {
    if (l.value("event", "") == "pake_ok") {
      // The page must report resume_secs as null: a browser isn't offered a seat to resume.
      confirmed = l.value("confirmed", false) && l["resume_secs"].is_null();
    }
    if (l.value("event", "") == "answer") {
      answered = l.value("mac_ok", false);
    }
  }
  EXPECT_TRUE(confirmed) << "the room's key confirmation, without a resume time";
  EXPECT_TRUE(answered) << "the answer's MAC checks out in the browser";
  EXPECT_TRUE(said(lines, "event", "dc-open"));
  EXPECT_FALSE(server->room().busy());
}

TEST_F(BrowserE2e, AWrongCodeFailsThePairing) {
  if (!have_chromium()) {
    GTEST_SKIP() << "needs node, /usr/bin/chromium and tests/peers/node_modules";
  }
  std::vector<nlohmann::json> lines;
  // Keeps the code wrong even when the room happens to have drawn 000000.
  const std::string wrong = code() == "000000" ? "111111" : "000000";
  const Seen seen = visit("b2", wrong, false, lines);
  // Guards the back() below, which has no meaning on an empty vector.
  ASSERT_FALSE(seen.payloads.empty());
  EXPECT_NE(seen.payloads.back().find(R"("type":"pake_fail","reason":"wrong_code")"),
            std::string::npos);
  EXPECT_FALSE(seen.paired);
  EXPECT_EQ(seen.reason, "pairing_failed");
  EXPECT_EQ(seen.relayed, false);
}

TEST_F(BrowserE2e, AnOfferWithABadMacEndsTheSessionAfterAnError) {
  if (!have_chromium()) {
    GTEST_SKIP() << "needs node, /usr/bin/chromium and tests/peers/node_modules";
  }
  std::vector<nlohmann::json> lines;
  // The page spoils the MAC of its first offer, so the session fails before a data channel exists.
  // That is why the room's last words are looked for among the gateway's payloads here.
  const Seen seen = visit("b3", code(), true, lines);
  EXPECT_TRUE(seen.paired);
  // The Error, then the Bye, are the last the browser hears.
  ASSERT_GE(seen.payloads.size(), 2u);
  // The last but one: with five payloads this is index 3, and the Bye is index 4.
  EXPECT_EQ(seen.payloads[seen.payloads.size() - 2],
            R"({"type":"error","code":"other","message":"The offer failed its check."})");
  EXPECT_EQ(seen.payloads.back(), R"({"type":"bye"})");
  EXPECT_EQ(seen.reason, "protocol_error");
  // The refused offer must not have started any video.
  EXPECT_EQ(frames.load(), 0);
}

// The page's reports of what the room said, oldest first; heartbeats and
// view sizes are not reported.
std::vector<std::string> room_said(const std::vector<nlohmann::json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.contains("room")) {
      const std::string type = l["room"];
      // {"room":"error","message":"m"} gives "error: m", and {"room":"bye"} gives "bye". A message
      // that is null or no string is left out.
      out.push_back(l.contains("message") && l["message"].is_string()
                        ? type + ": " + l["message"].get<std::string>()
                        : type);
    }
  }
  return out;
}

// Searches the payload text for the quoted type, so it relies on the room writing its JSON without
// spaces around the colon.
bool through_gateway(const Seen& seen, const std::string& type) {
  return std::any_of(seen.payloads.begin(), seen.payloads.end(), [&](const std::string& p) {
    return p.find(R"("type":")" + type + '"') != std::string::npos;
  });
}

// Once the data channel is open, the room's Bye reaches the page on it when
// the room ends the session, and a last Error before it when a later offer
// fails its check.
TEST_F(BrowserE2e, TheRoomsLastWordsReachThePageOnTheDataChannel) {
  if (!have_chromium()) {
    GTEST_SKIP() << "needs node, /usr/bin/chromium and tests/peers/node_modules";
  }
  struct Case {
    const char* session;
    Ending ending;
    const char* reason;
    std::vector<std::string> last;
  } cases[] = {
      {"b4", Ending::RoomEnds, "ended_by_room", {"bye"}},
      {"b5", Ending::BadOffer, "protocol_error", {"error: The offer failed its check.", "bye"}},
  };
  // Both visits use one room, so the first must leave it free for the second; the busy check at
  // the end of the loop covers that. The code is read anew for each visit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    std::vector<nlohmann::json> lines;
    const Seen seen = visit(c.session, code(), false, lines, c.ending);
    EXPECT_TRUE(seen.paired);
    EXPECT_EQ(seen.reason, c.reason);
    EXPECT_TRUE(said(lines, "event", "dc-open"));
    const auto heard = room_said(lines);
    // The tail is cut off by stepping back from end(), which needs at least that many entries.
    ASSERT_GE(heard.size(), c.last.size());
    // Compares only the closing reports: with five heard and two expected, the fourth and fifth.
    EXPECT_EQ(std::vector<std::string>(heard.end() - std::ptrdiff_t(c.last.size()), heard.end()),
              c.last);
    // The same words must not arrive twice: once the data channel carries them, the gateway sees
    // neither.
    EXPECT_FALSE(through_gateway(seen, "bye")) << "the Bye went on the data channel";
    EXPECT_FALSE(through_gateway(seen, "error"));
    EXPECT_FALSE(server->room().busy());
  }
}

// With eight pairings under way the ninth browser hears Busy at once.
TEST_F(BrowserE2e, ANinthPairingSessionIsBusy) {
  // Keeps the permits alive until the test ends, so the room stays full while the session arrives.
  std::vector<cs::Room::Permit> held;
  for (int i = 0; i < 8; ++i) {
    auto p = server->room().take_permit(boost::asio::ip::make_address("0.0.0.0"));
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  // No page takes part, only the gateway's notice, so this test has no Chromium check. The client
  // address can't be parsed, and the answer must be Busy all the same.
  start_session("b9", "not an address");
  const Seen seen = watch("b9", nullptr);
  // Comparing the whole list shows that Busy is the one signal sent, with no pairing message
  // before it.
  EXPECT_EQ(seen.payloads, std::vector<std::string>{R"({"type":"busy"})"});
  EXPECT_FALSE(seen.paired);
  EXPECT_EQ(seen.reason, "busy");
  EXPECT_EQ(seen.relayed, false);
}

}  // namespace
