#pragma once
// What tests read of the console's private tables and locks: sizes and states
// that no production code asks for. Each class names Peek as its friend.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "admin/auth/sessions.hpp"
#include "admin/auth/throttle.hpp"
#include "admin/config_lock.hpp"
#include "admin/site/rate.hpp"
#include "base/clock.hpp"

namespace admin::testing {

struct Peek {
  static std::size_t size(const auth::Sessions& sessions);
  static std::size_t size(const auth::Throttle& throttle);
  static std::size_t size(const site::RateLimit& rate);
  // The remaining lock-out of `ip` (floor of the time left, plus one), or none.
  static std::optional<std::uint64_t> locked_for(const auth::Throttle& throttle,
                                                 std::string_view ip, base::Instant now);
  static bool locked(const ConfigLock& lock);
};

}  // namespace admin::testing
