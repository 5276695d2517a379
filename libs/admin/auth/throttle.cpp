#include "admin/auth/throttle.hpp"

#include <algorithm>
#include <utility>

#include "admin/http/message.hpp"

namespace admin::auth {

Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      ip_(std::move(other.ip_)),
      started_(other.started_) {}

Attempt::~Attempt() {
  if (throttle_ != nullptr) {
    throttle_->record_failure(ip_, started_);
  }
}

void Attempt::succeeded() {
  if (auto* t = std::exchange(throttle_, nullptr)) {
    t->record_success(ip_);
  }
}

Attempt::Failure Attempt::failed(base::Instant now) {
  if (auto* t = std::exchange(throttle_, nullptr)) {
    return t->record_failure(ip_, now);
  }
  return {};
}

void Attempt::not_checked() {
  if (auto* t = std::exchange(throttle_, nullptr)) {
    t->release(ip_);
  }
}

std::optional<std::uint64_t> Throttle::remaining(const Entry& e, base::Instant now) {
  if (e.failures < kMaxFailures) {
    return std::nullopt;
  }
  auto ends = base::saturating_add(e.last_failure, kLockout);
  if (now >= ends) {
    return std::nullopt;
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ends - now).count();
  return static_cast<std::uint64_t>(secs) + 1;
}

std::variant<Throttle::Locked, Attempt, Throttle::Busy> Throttle::begin(const std::string& ip,
                                                                        base::Instant now) {
  std::string key = http::address_key(ip);
  std::lock_guard lock(mutex_);
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (!make_room(now)) {
      return Busy{};
    }
    it = table_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (auto secs = remaining(e, now)) {
    return Locked{*secs};
  }
  if (e.failures >= kMaxFailures) {
    e.failures = 0;  // the lock-out ran out: the next failure is the first again
  }
  // Only a judged fifth wrong password locks the address out; until the
  // checks in flight end, a further attempt is just turned away.
  if (e.failures + e.in_flight >= kMaxFailures) {
    return Busy{};
  }
  ++e.in_flight;
  return Attempt(this, std::move(key), now);
}

// Frees one slot when the table is full: an idle entry that is not locked out,
// the one with the oldest failure; else the idle lock-out that ends first.
// False when every entry has a check in flight.
bool Throttle::make_room(base::Instant now) {
  if (table_.size() < max_entries_) {
    return true;
  }
  auto victim = table_.end();
  bool victim_locked = true;
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    const Entry& e = it->second;
    if (e.in_flight > 0) {
      continue;
    }
    bool locked = remaining(e, now).has_value();
    if (victim == table_.end() || (victim_locked && !locked) ||
        (victim_locked == locked && e.last_failure < victim->second.last_failure)) {
      victim = it;
      victim_locked = locked;
    }
  }
  if (victim == table_.end()) {
    return false;
  }
  table_.erase(victim);
  return true;
}

void Throttle::release(const std::string& ip) { finish(ip, false); }

Attempt::Failure Throttle::record_failure(const std::string& ip, base::Instant now) {
  std::lock_guard lock(mutex_);
  Entry& e = table_[ip];
  e.in_flight -= e.in_flight > 0 ? 1 : 0;
  if (e.failures >= kMaxFailures && !remaining(e, now)) {
    e.failures = 0;
  }
  ++e.failures;
  e.last_failure = std::max(e.last_failure, now);
  return {e.failures, remaining(e, now)};
}

void Throttle::record_success(const std::string& ip) { finish(ip, true); }

// The attempt is over; an address with nothing in flight and no failures
// leaves the table.
void Throttle::finish(const std::string& ip, bool succeeded) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(ip);
  if (it == table_.end()) {
    return;
  }
  Entry& e = it->second;
  e.in_flight -= e.in_flight > 0 ? 1 : 0;
  if (succeeded) {
    e.failures = 0;
  }
  if (e.in_flight == 0 && e.failures == 0) {
    table_.erase(it);
  }
}

}  // namespace admin::auth
