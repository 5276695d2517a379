#include "admin/testing/peek.hpp"

#include <mutex>
#include <string>

#include "admin/http/message.hpp"

namespace admin::testing {

std::size_t Peek::size(const auth::Sessions& sessions) {
  std::lock_guard lock(sessions.mutex_);
  return sessions.table_.size();
}

std::size_t Peek::size(const auth::Throttle& throttle) {
  std::lock_guard lock(throttle.mutex_);
  return throttle.table_.size();
}

std::size_t Peek::size(const site::RateLimit& rate) {
  std::lock_guard lock(rate.mutex_);
  return rate.table_.size();
}

std::optional<std::uint64_t> Peek::locked_for(const auth::Throttle& throttle, std::string_view ip,
                                              base::Instant now) {
  const std::string key = http::address_key(ip);
  std::lock_guard lock(throttle.mutex_);
  auto it = throttle.table_.find(key);
  return it == throttle.table_.end() ? std::nullopt : auth::Throttle::remaining(it->second, now);
}

bool Peek::locked(const ConfigLock& lock) {
  std::lock_guard guard(lock.mutex_);
  return lock.locked_;
}

}  // namespace admin::testing
