#pragma once
// The download page's rate limit: a fixed 60-second window per client
// address, shared by the plain and the HTTPS listener.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "admin/http_message.hpp"
#include "base/clock.hpp"

namespace admin::site {

inline constexpr std::uint32_t kRequestsPerWindow = 120;
inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::size_t kPruneAbove = 10'000;

class RateLimit {
 public:
  // Counts the request (refused ones too); false when it is over the limit.
  bool admit(std::string_view client, base::Instant now);
  std::size_t size() const;

 private:
  struct Window {
    std::uint32_t count = 0;
    base::Instant start;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> table_;
};

// 429 with "Retry-After: 60" and "Too many requests." (no security headers).
http::Response too_many_requests();

}  // namespace admin::site
