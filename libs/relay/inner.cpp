#include "relay/inner.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"

namespace relay {

namespace gw = protocol::gateway;

std::optional<std::uint16_t> os_entropy() {
  std::uint16_t r = 0;
  if (::getentropy(&r, sizeof r) != 0) {
    return std::nullopt;
  }
  return r;
}

// --- wake-up -------------------------------------------------------------------

void Wakeup::wake() {
  std::shared_ptr<async::WakeSignal> ring;
  {
    std::lock_guard lock(mutex_);
    stored_ = true;
    ring = listener_;
  }
  if (ring) {
    ring->notify();
  }
}

bool Wakeup::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(stored_, false);
}

void Wakeup::listen(std::shared_ptr<async::WakeSignal> signal) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    listener_ = signal;
    now = stored_;
  }
  // A wake stored before this listener came must still ring it.
  if (now) {
    signal->notify();
  }
}

async::Task<bool> Wakeup::wait_until(base::Instant deadline) {
  auto mine = async::WakeSignal::create();
  listen(mine);
  for (;;) {
    if (take()) {
      co_return true;
    }
    if (!co_await mine->wait_until(deadline)) {
      co_return take();
    }
  }
}

// --- the shared record ------------------------------------------------------------

Inner::Inner(config::Path dir, bool allow_http_, TestOptions o)
    : data_dir(std::move(dir)),
      allow_http(allow_http_),
      timing(o.timing),
      connect(ConnectOptions{o.timing.connect, 16u << 20, o.trusted_pem, o.allow_plain}),
      clock(o.clock != nullptr ? *o.clock : base::SystemClock::instance()),
      entropy(o.entropy ? o.entropy : Entropy(os_entropy)),
      keys(o.keys ? o.keys : std::make_shared<keystore::KeyStore>(data_dir, false)),
      policy(o.policy),
      write_background(o.write_background
                           ? std::move(o.write_background)
                           : managed::BackgroundWriter(config::managed::save_background)) {}

void Inner::set_phase(Phase p, const std::string& server) {
  std::lock_guard lock(state_mutex_);
  if (const auto* c = std::get_if<phase::Connected>(&p); c != nullptr && c->sharing) {
    sharing_since_ = clock.now();
  } else if (!std::holds_alternative<phase::Connecting>(p) &&
             !std::holds_alternative<phase::Unreachable>(p)) {
    sharing_since_.reset();
  }
  if (!(p == phase_)) {
    base::log("relay", describe(p));
  }
  phase_ = std::move(p);
  server_ = server;
  phase_changed_.notify_all();
}

void Inner::touch_sharing(bool sharing) {
  std::lock_guard lock(state_mutex_);
  if (sharing) {
    sharing_since_ = clock.now();
  } else {
    sharing_since_.reset();
  }
  Phase p = phase::Connected{sharing};
  if (!(p == phase_)) {
    base::log("relay", describe(p));
  }
  phase_ = std::move(p);
  phase_changed_.notify_all();
}

Phase Inner::wait_for_phase_for_testing(const std::function<bool(const Phase&)>& pred,
                                        base::Duration limit) const {
  std::unique_lock lock(state_mutex_);
  phase_changed_.wait_for(lock, limit, [&] { return pred(phase_); });
  return phase_;
}

Phase Inner::phase() const {
  std::lock_guard lock(state_mutex_);
  return phase_;
}

std::optional<base::Instant> Inner::sharing_since() const {
  std::lock_guard lock(state_mutex_);
  return sharing_since_;
}

std::shared_ptr<const keystore::SigningKey> Inner::cached_key() const {
  std::lock_guard lock(key_mutex_);
  return key_;
}

void Inner::cache_key(std::shared_ptr<const keystore::SigningKey> key) {
  std::lock_guard lock(key_mutex_);
  key_ = std::move(key);
}

void Inner::drop_key() {
  std::lock_guard lock(key_mutex_);
  key_.reset();
}

std::shared_ptr<BrowserHandler> Inner::handler() const {
  std::lock_guard lock(handler_mutex_);
  return handler_;
}

void Inner::set_handler(std::shared_ptr<BrowserHandler> handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

// --- the handle -----------------------------------------------------------------------

namespace {
std::shared_ptr<Inner> make_inner(config::Path dir, bool allow_http, TestOptions options) {
  auto inner = std::make_shared<Inner>(std::move(dir), allow_http, std::move(options));
  // A key error is silent here: the session's key step tries again.
  if (auto key = inner->keys->open("relay"); key && *key) {
    inner->cache_key(std::make_shared<const keystore::SigningKey>(std::move(**key)));
  }
  return inner;
}
}  // namespace

Relay Relay::with_options(config::Path data_dir, bool allow_http) {
  return Relay(make_inner(std::move(data_dir), allow_http, TestOptions{}));
}

Relay Relay::with_testing(config::Path data_dir, TestOptions options) {
  const bool allow_http = options.allow_http;
  return Relay(make_inner(std::move(data_dir), allow_http, std::move(options)));
}

void Relay::spawn(async::Runtime& runtime) const {
  runtime.spawn(run(inner_, runtime.blocking()), "relay: ", "the run loop");
}

Status Relay::status() const {
  Settings s = inner_->settings();
  const auto key = inner_->cached_key();
  Status st;
  st.phase = inner_->phase();
  if (key) {
    st.fingerprint = keystore::fingerprint(key->public_key());
    st.protection = key->protection();
  }
  st.enrolled = load_identity(inner_->data_dir, s.server).has_value();
  st.server = std::move(s.server);
  st.policy = std::move(s.policy);
  return st;
}

std::expected<void, keystore::Error> Relay::forget() const {
  drop_identity(inner_->data_dir);
  inner_->drop_key();
  auto result = inner_->keys->forget("relay");
  inner_->forgotten.store(true);
  inner_->wakeup.wake();
  return result;
}

void Relay::wake(bool connect) const {
  if (connect) {
    inner_->forgotten.store(true);
  }
  inner_->wakeup.wake();
}

BrowserShare Relay::browser_share() const {
  const Settings s = inner_->settings();
  const auto id = load_identity(inner_->data_dir, s.server);
  if (!id) {
    return share::Unavailable{};
  }
  const auto since = inner_->sharing_since();
  if (!since) {
    return share::Unavailable{};
  }
  const auto now = inner_->clock.now();
  const bool recent = now < *since || std::chrono::duration_cast<std::chrono::seconds>(
                                          now - *since) < inner_->timing.sharing_recent;
  if (!recent || !s.enabled) {
    return share::Unavailable{};
  }
  if (inner_->presence.get().first == gw::Presence::Presenting) {
    return share::Busy{};
  }
  return share::Link{id->public_url + "/r/" + id->room_id};
}

std::optional<std::string> Relay::download_base() const {
  const Settings s = inner_->settings();
  auto id = load_identity(inner_->data_dir, s.server);
  if (!id) {
    return std::nullopt;
  }
  return std::move(id->public_url);
}

void Relay::set_browser_handler(std::shared_ptr<BrowserHandler> handler) const {
  inner_->set_handler(std::move(handler));
}

void Relay::set_health(gw::Health health) const {
  inner_->health.modify([&](std::optional<gw::Health>& stored) {
    const bool changed = !stored || !(*stored == health);
    stored = std::move(health);
    return changed;
  });
}

void Relay::set_presence(gw::Presence presence, std::optional<gw::View> view) const {
  inner_->presence.set_if_changed(PresenceView{presence, view});
}

Phase Relay::phase() const { return inner_->phase(); }

}  // namespace relay
