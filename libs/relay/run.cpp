// The run loop: re-read the settings, run one session, then stop, go again
// at once or back off, for as long as the process lives.
#include "relay/inner.hpp"

namespace relay {

namespace {

base::Instant after(base::Duration d) {
  return base::saturating_add(std::chrono::steady_clock::now(), d);
}

bool stops_needs_code(const Phase& p) {
  return std::holds_alternative<phase::Rejected>(p) ||
         std::holds_alternative<phase::CodeChanged>(p) || std::holds_alternative<phase::Removed>(p);
}

}  // namespace

base::Duration Backoff::failure_wait(const Entropy& entropy) {
  const base::Duration wait = between(current_ / 2, current_, entropy());
  current_ = std::min(current_ * 2, t_.backoff_max);
  return wait;
}

async::Task<void> run(std::shared_ptr<Inner> inner, async::BlockingPool& pool) {
  Backoff backoff(inner->timing);
  std::optional<Settings> stopped;
  for (;;) {
    Settings s = inner->settings();
    if (inner->forgotten.exchange(false)) {
      stopped.reset();
    } else if (stopped && stopped->same_as(s)) {
      (void)co_await inner->wakeup.wait_until(after(inner->timing.stopped_recheck));
      continue;
    } else {
      stopped.reset();
    }
    if (s.server.empty()) {
      inner->set_phase(phase::NotConfigured{}, s.server);
      stopped = std::move(s);
      continue;
    }
    if (!s.enabled) {
      inner->set_phase(phase::TurnedOff{}, s.server);
      stopped = std::move(s);
      continue;
    }
    if (auto refused = check_server(s.server, inner->allow_http)) {
      inner->set_phase(phase::Unreachable{refused->text()}, s.server);
      stopped = std::move(s);
      continue;
    }
    auto identity = load_identity(inner->data_dir, s.server);
    if (!identity && s.enroll_code.empty()) {
      if (!stops_needs_code(inner->phase())) {
        inner->set_phase(phase::NeedsCode{}, s.server);
      }
      stopped = std::move(s);
      continue;
    }
    const Phase now = inner->phase();
    if (!std::holds_alternative<phase::Unreachable>(now) &&
        !std::holds_alternative<phase::AwaitingApproval>(now)) {
      inner->set_phase(phase::Connecting{}, s.server);
    }
    const auto started = std::chrono::steady_clock::now();
    SessionResult result = co_await session_inner(inner, pool, s, std::move(identity));
    if (!result) {
      inner->set_phase(phase::Unreachable{result.error().text()}, s.server);
      (void)co_await inner->wakeup.wait_until(after(backoff.failure_wait(inner->entropy)));
      continue;
    }
    if (std::holds_alternative<outcome::Lost>(*result)) {
      inner->set_phase(phase::Unreachable{"connection lost; reconnecting"}, s.server);
      const auto lasted = std::chrono::steady_clock::now() - started;
      base::Duration wait{};
      if (lasted >= inner->timing.long_session) {
        backoff.reset();
        wait = between(inner->timing.lost_low, inner->timing.lost_high, inner->entropy());
      } else {
        wait = backoff.failure_wait(inner->entropy);
      }
      (void)co_await inner->wakeup.wait_until(after(wait));
      continue;
    }
    backoff.reset();
    if (auto* stop = std::get_if<outcome::Stop>(&*result)) {
      inner->set_phase(std::move(stop->phase), s.server);
      stopped = std::move(s);
    }
  }
}

}  // namespace relay
