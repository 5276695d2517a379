/*
 * Holds the record that the relay's tasks and its outside handle share, and the wake-up that lets
 * one side interrupt the other's timed wait. Phase, signing key and browser handler each have a
 * mutex of their own, and readers get copies, so no lock outlives a call. A wake-up is one stored
 * permit plus an optional listener to ring: the permit carries the fact, the ring only says to
 * look.
 */
#include "relay/inner.hpp"

#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"

namespace relay {

namespace gw = protocol::gateway;

// --- wake-up -------------------------------------------------------------------

void Wakeup::wake() {
  std::shared_ptr<async::WakeSignal> ring;
  {
    std::lock_guard lock(mutex_);
    stored_ = true;
    // Copied under the lock but rung after it is released, so notify never runs with mutex_ held.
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
    // Setting the listener and reading the permit under one lock leaves no gap: a concurrent wake
    // either sees this listener or has its permit seen here.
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
    // A ring without a permit means another consumer took it first, so the loop waits again.
    if (take()) {
      co_return true;
    }
    if (!co_await mine->wait_until(deadline)) {
      // A wake can land just as the deadline passes; this last look reports it as woken.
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
      random(o.random ? std::move(o.random) : base::RandomFill(base::os_random)),
      keys(o.keys ? o.keys : std::make_shared<keystore::KeyStore>(data_dir, false)),
      policy(o.policy),
      write_background(o.write_background
                           ? std::move(o.write_background)
                           : managed::BackgroundWriter(config::managed::save_background)) {}

void Inner::set_phase(Phase p, const std::string& server) {
  std::lock_guard lock(state_mutex_);
  // Connecting and Unreachable keep the time, so sharing seen at 100 still counts from 100 during
  // a reconnect; any other phase without sharing clears it.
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
}

void Inner::touch_sharing(bool sharing) {
  std::lock_guard lock(state_mutex_);
  if (sharing) {
    // Renewed by each report even when the phase stays equal, because browser_share measures the
    // age from here.
    sharing_since_ = clock.now();
  } else {
    sharing_since_.reset();
  }
  Phase p = phase::Connected{sharing};
  if (!(p == phase_)) {
    base::log("relay", describe(p));
  }
  phase_ = std::move(p);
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

std::shared_ptr<Inner> open_inner(config::Path dir, bool allow_http, TestOptions options) {
  auto inner = std::make_shared<Inner>(std::move(dir), allow_http, std::move(options));
  // A failed open and an open that finds no key both leave the cache empty.
  if (auto key = inner->keys->open("relay"); key && *key) {
    inner->cache_key(std::make_shared<const keystore::SigningKey>(std::move(**key)));
  }
  return inner;
}

}  // namespace relay
