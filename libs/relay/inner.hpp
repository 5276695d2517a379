#pragma once
// The relay's shared record and the pieces its tasks share: time limits, the
// random source, the wake-up signal and the phase with its transitions.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/blocking.hpp"
#include "async/watch.hpp"
#include "base/clock.hpp"
#include "keystore/key_store.hpp"
#include "protocol/gateway.hpp"
#include "relay/connection.hpp"
#include "relay/phase.hpp"
#include "relay/relay.hpp"
#include "relay/settings.hpp"

namespace relay {

using namespace std::chrono_literals;

// Every time limit of the relay; tests shorten them.
struct Timing {
  ConnectLimits connect;
  base::Duration challenge = 15s;
  base::Duration ping = 30s;
  base::Duration silence = 90s;
  base::Duration stopped_recheck = 60s;
  base::Duration backoff_first = 1s;
  base::Duration backoff_max = 60s;
  base::Duration long_session = 60s;
  base::Duration lost_low = 1s;
  base::Duration lost_high = 10s;
  base::Duration sharing_recent = 60s;
};

// Two random bytes, none when the source fails.
using Entropy = std::function<std::optional<std::uint16_t>()>;
std::optional<std::uint16_t> os_entropy();

// low + (high - low) * r / 65535, rounded to the nanosecond; low when r is
// none or high is below low.
base::Duration between(base::Duration low, base::Duration high, std::optional<std::uint16_t> r);

// The back-off of the run loop: doubling from the first value to the cap.
class Backoff {
 public:
  explicit Backoff(const Timing& t) : t_(t), current_(t.backoff_first) {}
  void reset() { current_ = t_.backoff_first; }
  // The wait after a failure, between half the back-off and the back-off;
  // the back-off then doubles.
  base::Duration failure_wait(const Entropy& entropy);

 private:
  const Timing& t_;
  base::Duration current_;
};

struct TestOptions {
  bool allow_http = false;
  bool allow_plain = false;  // ws:// to a local fake gateway
  Timing timing;
  std::shared_ptr<keystore::KeyStore> keys;
  std::shared_ptr<const config::policy::Source> policy;
  const base::Clock* clock = nullptr;
  Entropy entropy;
  std::optional<std::string> trusted_pem;
};

// A wake-up with one stored permit that either a timed wait or a "first of
// several" wait can consume.
class Wakeup {
 public:
  void wake();
  bool take();
  // Wakes `signal` from now on (and at once when a wake-up is stored).
  void listen(std::shared_ptr<async::WakeSignal> signal);
  // True when woken, false when the deadline came first.
  async::Task<bool> wait_until(base::Instant deadline);

 private:
  std::mutex mutex_;
  bool stored_ = false;
  std::shared_ptr<async::WakeSignal> listener_;
};

using PresenceView = std::pair<protocol::gateway::Presence, std::optional<protocol::gateway::View>>;

struct Inner {
  Inner(config::Path dir, bool allow_http, TestOptions options);

  const config::Path data_dir;
  const bool allow_http;
  const Timing timing;
  const ConnectOptions connect;
  const base::Clock& clock;
  const Entropy entropy;
  const std::shared_ptr<keystore::KeyStore> keys;
  const std::shared_ptr<const config::policy::Source> policy;

  Wakeup wakeup;
  std::atomic<bool> forgotten{false};
  async::Watch<PresenceView> presence{PresenceView{protocol::gateway::Presence::Idle, {}}};
  async::Watch<std::optional<protocol::gateway::Health>> health;

  Settings settings() const { return Settings::load(data_dir, policy.get()); }

  // Records a phase and the server it refers to; logs a change.
  void set_phase(Phase phase, const std::string& server);
  // The gateway's latest sharing report: the phase becomes Connected(flag).
  void touch_sharing(bool sharing);
  Phase phase() const;
  std::optional<base::Instant> sharing_since() const;
  // Tests: waits until the phase passes `pred`, at most `limit`; the last phase.
  Phase wait_for_phase_for_testing(const std::function<bool(const Phase&)>& pred,
                                   base::Duration limit) const;

  std::shared_ptr<const keystore::SigningKey> cached_key() const;
  void cache_key(std::shared_ptr<const keystore::SigningKey> key);
  void drop_key();

  std::shared_ptr<BrowserHandler> handler() const;
  void set_handler(std::shared_ptr<BrowserHandler> handler);

 private:
  mutable std::mutex state_mutex_;
  mutable std::condition_variable phase_changed_;
  std::string server_;
  Phase phase_ = phase::NotConfigured{};
  std::optional<base::Instant> sharing_since_;

  mutable std::mutex key_mutex_;
  std::shared_ptr<const keystore::SigningKey> key_;

  mutable std::mutex handler_mutex_;
  std::shared_ptr<BrowserHandler> handler_;
};

// Texts quoted from the gateway are cut to this many characters in phases
// and log lines.
std::string capped(std::string_view text);

// One received gateway message: none when the connection has ended, or an
// error (the connection's, Message or Version). The end is sticky.
using Received = std::expected<std::optional<protocol::gateway::ToRoom>, Error>;

class Reader {
 public:
  explicit Reader(Connection& c) : c_(c) {}
  // A result when one is ready; nothing otherwise.
  std::optional<Received> poll();
  // Waits for the next result without a limit.
  async::Task<Received> next();

 private:
  Connection& c_;
  bool ended_ = false;
};

// Writes one message; the error of the write.
async::Task<std::optional<Error>> send(Connection& c, const protocol::gateway::ToGateway& m);

// The outcome for an authentication answer other than ok (ok is Lost).
Outcome stop_for(const Inner& inner, protocol::gateway::AuthState state);

// One gateway session: connect, challenge, enroll or authenticate, then the
// connected loop.
async::Task<SessionResult> session_inner(std::shared_ptr<Inner> inner, async::BlockingPool& pool,
                                         Settings settings, std::optional<Identity> identity);

// The steady state of an authenticated connection.
async::Task<SessionResult> connected(std::shared_ptr<Inner> inner, Connection& ws,
                                     std::string server, bool sharing);

// The relay's one long-lived task.
async::Task<void> run(std::shared_ptr<Inner> inner, async::BlockingPool& pool);

}  // namespace relay
