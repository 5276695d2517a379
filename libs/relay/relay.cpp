/*
 * Gives the console and the program a thin handle over the shared record. Calls that steer the
 * relay change the record and then wake the run loop, while queries read settings and identity
 * from disk and combine them with the record's current state. Copies of a handle share one record.
 */
#include "relay/relay.hpp"

#include "relay/inner.hpp"

namespace relay {

namespace gw = protocol::gateway;

Relay Relay::with_options(config::Path data_dir, bool allow_http) {
  return Relay(open_inner(std::move(data_dir), allow_http, TestOptions{}));
}

void Relay::spawn(async::Runtime& runtime) const {
  // The task gets its own shared pointer, so the record outlives this handle if need be.
  runtime.spawn(run(inner_, runtime.blocking()), "relay", "the run loop");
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
  // Looks up the identity before the next line moves the server name out of s.
  st.enrolled = load_identity(inner_->data_dir, s.server).has_value();
  st.server = std::move(s.server);
  st.policy = std::move(s.policy);
  return st;
}

std::expected<void, keystore::Error> Relay::forget() const {
  drop_identity(inner_->data_dir);
  inner_->drop_key();
  auto result = inner_->keys->forget("relay");
  // Set before the wake, so the run loop finds the flag when it comes round. Both happen even when
  // the key store failed, and its error is returned afterwards.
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
  // A clock set back counts as recent. Whole seconds are compared: with a limit of 60, an age of
  // 59.9 s passes as 59 and 60 s doesn't.
  const bool recent = now < *since || std::chrono::duration_cast<std::chrono::seconds>(
                                          now - *since) < inner_->timing.sharing_recent;
  if (!recent || !s.enabled) {
    return share::Unavailable{};
  }
  // Tested last, so a room that is presenting but can't be shared reads as unavailable, not busy.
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
    // Compared before the move below overwrites the old value; the result tells the watch whether
    // anything changed.
    const bool changed = !stored || !(*stored == health);
    stored = std::move(health);
    return changed;
  });
}

void Relay::set_presence(gw::Presence presence, std::optional<gw::View> view) const {
  inner_->presence.set_if_changed(PresenceView{presence, view});
}

}  // namespace relay
