// The run loop's driver: re-read the settings, let the core decide, run one
// session, then wait as the core says, for as long as the process lives. The
// one place where the relay's waits meet the real clock.
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "relay/inner.hpp"

namespace relay {

namespace {

// What each pass starts from.
struct PassFiles {
  Settings settings;
  std::optional<Identity> identity;
};

// config.json, the forced preferences and relay.json, read on the pool.
async::Task<std::expected<PassFiles, Error>> read_pass(const std::shared_ptr<Inner>& inner,
                                                       async::BlockingPool& pool) {
  auto job = [inner] {
    Settings s = inner->settings();
    auto identity = load_identity(inner->data_dir, s.server);
    return PassFiles{std::move(s), std::move(identity)};
  };
  co_return co_await on_pool(pool, std::move(job));
}

}  // namespace

base::Instant timer_deadline(const base::Clock& clock, base::Instant at) {
  if (at == base::Instant::max()) {
    return at;
  }
  const base::Instant now = clock.now();
  const base::Duration left = at > now ? at - now : base::Duration::zero();
  return base::saturating_add(std::chrono::steady_clock::now(), left);
}

async::Task<bool> wait_until(Inner& inner, base::Instant at) {
  co_return co_await inner.wakeup.wait_until(timer_deadline(inner.clock, at));
}

async::Task<void> run(std::shared_ptr<Inner> inner, async::BlockingPool& pool) {
  Backoff backoff(inner->timing);
  std::optional<Settings> stopped;
  for (;;) {
    auto files = co_await read_pass(inner, pool);
    if (!files) {
      // Only a failing pool gets here: try again later rather than spin.
      base::log("relay", files.error().text());
      (void)co_await wait_until(
          *inner, base::saturating_add(inner->clock.now(), inner->timing.stopped_recheck));
      continue;
    }
    Settings s = std::move(files->settings);
    auto identity = std::move(files->identity);
    const Phase shown = inner->phase();
    const core::Pass next =
        core::plan(core::PassInput{s, inner->forgotten.exchange(false), stopped, inner->allow_http,
                                   identity.has_value(), shown});
    if (std::holds_alternative<core::pass::Wait>(next)) {
      (void)co_await wait_until(
          *inner, base::saturating_add(inner->clock.now(), inner->timing.stopped_recheck));
      continue;
    }
    stopped.reset();
    if (const auto* stop = std::get_if<core::pass::Stop>(&next)) {
      if (stop->phase) {
        inner->set_phase(*stop->phase, s.server);
      }
      stopped = std::move(s);
      continue;
    }
    if (const auto& first = std::get<core::pass::Attempt>(next).phase) {
      inner->set_phase(*first, s.server);
    }
    const base::Instant started = inner->clock.now();
    SessionResult result = co_await session_inner(inner, pool, s, std::move(identity));
    // A stop of the runtime ends the attempt: that is no failure to show.
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
        boost::asio::cancellation_type::none) {
      co_return;
    }
    core::After after =
        core::after_session(std::move(result), started, inner->clock.now(), inner->timing, backoff,
                            base::random_value<std::uint16_t>(inner->random));
    if (after.log) {
      base::log("relay", *after.log);
    }
    if (after.phase) {
      inner->set_phase(std::move(*after.phase), s.server);
    }
    if (after.stopped) {
      stopped = std::move(s);
    }
    if (after.resume) {
      (void)co_await wait_until(*inner, *after.resume);
    }
  }
}

}  // namespace relay
