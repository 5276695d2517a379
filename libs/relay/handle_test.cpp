/*
 * Checks the relay's phase log, browser sharing, change notices, status and reconnect waits. Each
 * relay stands on a temporary directory, an in-memory secret store and a fake clock, so ages are
 * exact and move only when a test advances them. Tests set the stage through the inner state or
 * files on disk, then mostly read the result through the public handle.
 */
#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "config/testing/map_source.hpp"
#include "keystore/secret_store.hpp"
#include "keystore/testing/memory_secret_store.hpp"
#include "relay/inner.hpp"
#include "relay/testing/relay.hpp"

namespace relay {
namespace {

using base::testing::TempDir;
namespace gw = protocol::gateway;
using std::chrono::seconds;

// The order of the members matters: `made` is initialized by make(), which uses the directory,
// secrets and clock and sets `forced`. Declared after `made`, `forced` would be reset to null by
// its own initializer.
struct Fixture {
  TempDir dir;
  keystore::testing::MemorySecretStore secrets;
  base::FakeClock clock;
  config::testing::MapSource* forced = nullptr;
  testing::TestRelay made = make();
  Relay& relay = made.relay;

  // A second call builds another relay over the same directory, secrets and clock, and points
  // `forced` at the new relay's policy. `forced` doesn't own it; the shared pointer in the options
  // does.
  testing::TestRelay make() {
    auto policy = std::make_shared<config::testing::MapSource>();
    forced = policy.get();
    TestOptions o;
    o.keys = std::make_shared<keystore::KeyStore>(dir.path(), true, secrets,
                                                  keystore::enclave::platform());
    o.policy = policy;
    o.clock = &clock;
    return testing::make_relay(dir.path(), std::move(o));
  }
  Inner& inner() { return *made.inner; }
};

// Five phase changes give four lines: the repeated "x" is dropped, while a new reason or a flipped
// sharing flag counts as a change.
TEST(RelayPhase, LogsOnlyChangesAndKeepsSharingSinceThroughReconnects) {
  Fixture f;
  base::testing::LogCapture log;
  f.inner().set_phase(phase::Unreachable{"x"}, "s");
  f.inner().set_phase(phase::Unreachable{"x"}, "s");
  f.inner().set_phase(phase::Unreachable{"y"}, "s");
  f.inner().set_phase(phase::Connected{true}, "s");
  f.inner().set_phase(phase::Connected{false}, "s");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"relay: can't reach the relay server: x",
                                                   "relay: can't reach the relay server: y",
                                                   "relay: connected (browser sharing on)",
                                                   "relay: connected (browser sharing off)"}));

  // Each report moves the time forward, so the second reads 5 s after the first. Connecting keeps
  // it, needing a code clears it.
  f.inner().touch_sharing(true);
  const auto first = f.inner().sharing_since();
  f.clock.advance(seconds(5));
  f.inner().touch_sharing(true);
  ASSERT_TRUE(f.inner().sharing_since());
  EXPECT_EQ(*f.inner().sharing_since() - *first, seconds(5));
  f.inner().set_phase(phase::Connecting{}, "s");
  EXPECT_TRUE(f.inner().sharing_since());
  f.inner().set_phase(phase::NeedsCode{}, "s");
  EXPECT_FALSE(f.inner().sharing_since());
}

// Adds the conditions one at a time: the saved config alone isn't enough, nor is an identity
// without a report, though the download base already works then.
TEST(RelayHandle, BrowserShareNeedsARecentReportAnIdentityAndTheRelayOn) {
  Fixture f;
  config::Config c;
  c.relay = {"https://g.example", "", true};
  ASSERT_TRUE(c.save(f.dir.path()));
  EXPECT_TRUE(std::holds_alternative<share::Unavailable>(f.relay.browser_share()));
  ASSERT_TRUE(save_identity(f.dir.path(), Identity{"https://g.example", "r1", "https://pub"}));
  EXPECT_TRUE(std::holds_alternative<share::Unavailable>(f.relay.browser_share()));
  EXPECT_EQ(f.relay.download_base(), "https://pub");

  f.inner().touch_sharing(true);
  f.clock.advance(seconds(59));
  auto got = f.relay.browser_share();
  ASSERT_TRUE(std::holds_alternative<share::Link>(got));
  EXPECT_EQ(std::get<share::Link>(got).url, "https://pub/r/r1");
  f.relay.set_presence(gw::Presence::Presenting, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<share::Busy>(f.relay.browser_share()));
  // 59 + 1 makes 60 s, which is too old, and that outranks Busy although someone is still
  // presenting.
  f.clock.advance(seconds(1));
  EXPECT_TRUE(std::holds_alternative<share::Unavailable>(f.relay.browser_share()));

  // The fresh report rules out age as the cause, leaving only the forced setting, which beats the
  // saved config.
  f.inner().touch_sharing(true);
  f.forced->set("GatewayEnabled", false);
  EXPECT_TRUE(std::holds_alternative<share::Unavailable>(f.relay.browser_share()));
}

// A subscriber stays "changed" until get_and_mark(), so each step marks the value before testing
// the next one.
TEST(RelayHandle, HealthAndPresenceWakeOnlyOnChange) {
  Fixture f;
  auto health = f.inner().health.subscribe();
  auto presence = f.inner().presence.subscribe();
  gw::Health h{"Room", "host", {"10.0.0.1"}, 80, {}, std::nullopt, 0, std::nullopt};
  f.relay.set_health(h);
  EXPECT_TRUE(health.changed());
  (void)health.get_and_mark();
  f.relay.set_health(h);
  EXPECT_FALSE(health.changed());
  h.presenter = gw::PresenterInfo{"Ann", "desktop", "os 1"};
  f.relay.set_health(h);
  (void)health.get_and_mark();
  // Only a field nested in the presenter differs, and that is enough to wake.
  h.presenter->os = "os 2";
  f.relay.set_health(h);
  EXPECT_TRUE(health.changed());

  // Idle without a view equals the starting value, so nothing wakes; adding a view alone does.
  f.relay.set_presence(gw::Presence::Idle, std::nullopt);
  EXPECT_FALSE(presence.changed());
  f.relay.set_presence(gw::Presence::Idle, gw::View{1920, 1080});
  EXPECT_TRUE(presence.changed());
  (void)presence.get_and_mark();
  f.relay.set_presence(gw::Presence::Idle, gw::View{1920, 1080});
  EXPECT_FALSE(presence.changed());
}

TEST(RelayHandle, StatusShowsTheKeyAndForgetClearsEverything) {
  Fixture f;
  Status st = f.relay.status();
  EXPECT_TRUE(std::holds_alternative<phase::NotConfigured>(st.phase));
  EXPECT_FALSE(st.fingerprint);
  EXPECT_FALSE(st.protection);
  EXPECT_FALSE(st.enrolled);

  ASSERT_TRUE(f.inner().keys->create("relay"));
  // Built after the key was made in the shared store, so this relay has one to show.
  testing::TestRelay again = f.make();
  st = again.relay.status();
  ASSERT_TRUE(st.fingerprint);
  EXPECT_EQ(st.protection, keystore::Protection::Software);

  // The identity is written behind the relay's back, and its status shows it without a rebuild.
  ASSERT_TRUE(save_identity(f.dir.path(), Identity{"", "r", "p"}));
  EXPECT_TRUE(again.relay.status().enrolled);
  ASSERT_TRUE(again.relay.forget());
  EXPECT_FALSE(again.relay.status().fingerprint);
  EXPECT_FALSE(again.relay.status().enrolled);
  EXPECT_TRUE(again.inner->forgotten.load());
  // forget() leaves one wake-up pending: the first take() consumes it and the second finds none.
  EXPECT_TRUE(again.inner->wakeup.take());
  EXPECT_FALSE(again.inner->wakeup.take());
}

TEST(RelayBackoff, DrawsFromHalfTheBackOffToItAndDoublesToTheCap) {
  // The draw runs from 0 to 65535 across the range. With the bounds reversed or no draw at all,
  // the lower bound comes back.
  EXPECT_EQ(between(seconds(2), seconds(1), 65535), seconds(2));
  EXPECT_EQ(between(seconds(3), seconds(3), 100), seconds(3));
  EXPECT_EQ(between(seconds(1), seconds(10), std::nullopt), seconds(1));
  EXPECT_EQ(between(seconds(1), seconds(10), 65535), seconds(10));

  Timing t;
  Backoff b(t);
  const std::optional<std::uint16_t> low = 0;
  const std::optional<std::uint16_t> high = 65535;
  // The lowest draw gives half the back-off, which goes 1, 2, 4, 8, 16, 32 and then 60 s, since 64
  // is over the cap; hence 30 twice.
  const std::vector<double> lows = {0.5, 1, 2, 4, 8, 16, 30, 30};
  for (double want : lows) {
    SCOPED_TRACE(want);
    EXPECT_EQ(b.failure_wait(low),
              std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(want)));
  }
  // The highest draw gives the full back-off: 60 s at the cap, and 1 s again after a reset.
  EXPECT_EQ(b.failure_wait(high), seconds(60));
  b.reset();
  EXPECT_EQ(b.failure_wait(high), seconds(1));
}

}  // namespace
}  // namespace relay
