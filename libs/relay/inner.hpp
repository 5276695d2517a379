#pragma once
// The relay's shared record and the pieces its tasks share: time limits, the
// random source, the wake-up signal and the phase with its transitions.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "async/blocking.hpp"
#include "async/watch.hpp"
#include "base/clock.hpp"
#include "base/system.hpp"
#include "keystore/key_store.hpp"
#include "protocol/gateway.hpp"
#include "relay/connection.hpp"
#include "relay/core.hpp"
#include "relay/managed.hpp"
#include "relay/phase.hpp"
#include "relay/relay.hpp"
#include "relay/session_core.hpp"
#include "relay/settings.hpp"

namespace relay {

struct TestOptions {
  bool allow_http = false;
  bool allow_plain = false;  // ws:// to a local fake gateway
  Timing timing;
  std::shared_ptr<keystore::KeyStore> keys;
  std::shared_ptr<const config::policy::Source> policy;
  const base::Clock* clock = nullptr;
  base::RandomFill random;  // none: base::os_random
  std::optional<std::string> trusted_pem;
  managed::BackgroundWriter write_background;  // none: config::managed::save_background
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

struct Inner {
  Inner(config::Path dir, bool allow_http, TestOptions options);

  const config::Path data_dir;
  const bool allow_http;
  const Timing timing;
  const ConnectOptions connect;
  const base::Clock& clock;
  const base::RandomFill random;
  const std::shared_ptr<keystore::KeyStore> keys;
  const std::shared_ptr<const config::policy::Source> policy;
  const managed::BackgroundWriter write_background;

  Wakeup wakeup;
  std::atomic<bool> forgotten{false};
  async::Watch<PresenceView> presence{PresenceView{protocol::gateway::Presence::Idle, {}}};
  async::Watch<std::optional<protocol::gateway::Health>> health;

  // Reads config.json and the forced preferences: on the blocking pool when
  // the relay's own tasks ask.
  Settings settings() const { return Settings::load(data_dir, policy.get()); }

  // Records a phase and the server it refers to; logs a change.
  void set_phase(Phase phase, const std::string& server);
  // The gateway's latest sharing report: the phase becomes Connected(flag).
  void touch_sharing(bool sharing);
  Phase phase() const;
  std::optional<base::Instant> sharing_since() const;

  std::shared_ptr<const keystore::SigningKey> cached_key() const;
  void cache_key(std::shared_ptr<const keystore::SigningKey> key);
  void drop_key();

  std::shared_ptr<BrowserHandler> handler() const;
  void set_handler(std::shared_ptr<BrowserHandler> handler);

 private:
  mutable std::mutex state_mutex_;
  std::string server_;
  Phase phase_ = phase::NotConfigured{};
  std::optional<base::Instant> sharing_since_;

  mutable std::mutex key_mutex_;
  std::shared_ptr<const keystore::SigningKey> key_;

  mutable std::mutex handler_mutex_;
  std::shared_ptr<BrowserHandler> handler_;
};

// A record over the data directory, with the "relay" key cached when it can
// be read now (an error is silent: the session's key step tries again).
std::shared_ptr<Inner> open_inner(config::Path dir, bool allow_http, TestOptions options);

namespace detail {
// A job's result with the pool's failure beside it; a job that already gives
// an Error keeps its own type.
template <class R>
struct PoolResult {
  using type = std::expected<R, Error>;
};
template <class T>
struct PoolResult<std::expected<T, Error>> {
  using type = std::expected<T, Error>;
};
}  // namespace detail

// Runs `job` on the blocking pool, so that the admin thread's event loop
// (the console, the download page) never waits on the disk; a job that throws
// or a stopped pool is a Job error.
template <class F>
async::Task<typename detail::PoolResult<std::invoke_result_t<F>>::type> on_pool(
    async::BlockingPool& pool, F job) {
  auto ran = co_await async::run_blocking(pool, std::move(job));
  if (!ran) {
    co_return std::unexpected(Error{Error::Kind::Job, ran.error().text()});
  }
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    co_return std::expected<void, Error>();
  } else {
    co_return std::move(*ran);
  }
}

// One gateway session: connect, then drive the session core to its result.
async::Task<SessionResult> session_inner(std::shared_ptr<Inner> inner, async::BlockingPool& pool,
                                         Settings settings, std::optional<Identity> identity);

// The instant on the runtime's timers at which the injected clock reads `at`.
base::Instant timer_deadline(const base::Clock& clock, base::Instant at);
// Until the injected clock reads `at` or a wake-up comes; true when woken.
async::Task<bool> wait_until(Inner& inner, base::Instant at);

// The relay's one long-lived task.
async::Task<void> run(std::shared_ptr<Inner> inner, async::BlockingPool& pool);

}  // namespace relay
