/*
 * Keeps the ICE state without a socket or clock of its own: the caller passes in parsed messages
 * and the time. A request must pass three checks in handle before it changes anything; then its
 * source counts as validated, and a nomination leads to Connected. From there handle_timeout and
 * heard_from switch between Disconnected and Connected, and set_state queues the changes for
 * take_changes.
 */
#include "transport/rtc/ice.hpp"

#include <algorithm>

namespace transport::rtc {

IceLite::IceLite(std::string local_ufrag, std::string local_pwd, std::string remote_ufrag)
    : local_ufrag_(std::move(local_ufrag)),
      local_pwd_(std::move(local_pwd)),
      expected_username_(local_ufrag_ + ":" + remote_ufrag) {}

std::optional<std::vector<std::uint8_t>> IceLite::handle(const stun::Message& m,
                                                         const SocketAddr& source,
                                                         base::Instant now) {
  if (m.type != stun::kBindingRequest) {
    return std::nullopt;
  }
  // The receiver's fragment comes first: with ours "abcd" and the peer's "wxyz", only "abcd:wxyz"
  // passes.
  if (!m.username || *m.username != expected_username_) {
    return std::nullopt;
  }
  if (!stun::integrity_ok(m, local_pwd_)) {
    return std::nullopt;
  }
  // Moved to the back, so a full list forgets the address checked longest ago.

  auto it = std::find(validated_.begin(), validated_.end(), source);
  if (it != validated_.end()) {
    validated_.erase(it);
  }
  if (validated_.size() >= kMaxValidated) {
    validated_.erase(validated_.begin());
  }
  validated_.push_back(source);
  last_heard_ = now;
  // ICE lite: the controlling peer picks the pair, and its latest nomination wins.
  if (m.use_candidate) {
    nominated_ = source;
  }

  if (state_ == IceState::New) {
    set_state(IceState::Checking);
  }
  // Tested after the step to Checking, so a first request that already nominates passes through
  // both states in one call.
  if (nominated_ && (state_ == IceState::Checking || state_ == IceState::Disconnected)) {
    set_state(IceState::Connected);
  }
  return stun::binding_success(m.transaction, source, local_pwd_);
}

void IceLite::heard_from(const SocketAddr& source, base::Instant now) {
  if (!nominated_ || source != *nominated_) {
    return;
  }
  // An older time must not pull the consent deadline back.
  if (!last_heard_ || now > *last_heard_) {
    last_heard_ = now;
  }
  if (state_ == IceState::Disconnected) {
    set_state(IceState::Connected);
  }
}

void IceLite::handle_timeout(base::Instant now) {
  if (state_ == IceState::Connected && last_heard_ && now - *last_heard_ >= kConsentTimeout) {
    set_state(IceState::Disconnected);
  }
}

// Matches the >= in handle_timeout: last heard at 100 s gives 130 s, and a call at exactly 130 s
// disconnects.
std::optional<base::Instant> IceLite::next_timeout() const {
  if (state_ == IceState::Connected && last_heard_) {
    return *last_heard_ + kConsentTimeout;
  }
  return std::nullopt;
}

std::vector<IceState> IceLite::take_changes() {
  std::vector<IceState> out;
  out.swap(changes_);
  return out;
}

bool IceLite::validated(const SocketAddr& addr) const {
  return std::find(validated_.begin(), validated_.end(), addr) != validated_.end();
}

std::optional<SocketAddr> IceLite::destination() const {
  if (nominated_) {
    return nominated_;
  }
  if (!validated_.empty()) {
    return validated_.back();  // no nomination yet: the address checked most recently
  }
  return std::nullopt;
}

void IceLite::set_state(IceState s) {
  if (s == state_) {
    return;
  }
  state_ = s;
  // Bounded: a peer flapping the link between polls can't grow the list.
  if (changes_.size() < 16) {
    changes_.push_back(s);
  }
}

}  // namespace transport::rtc
