#pragma once
// The download page's rate limit: a fixed 60-second window per client
// address (IPv6 by its /64), shared by the plain and the HTTPS listener.
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "admin/http/message.hpp"
#include "base/clock.hpp"

namespace admin::testing {
struct Peek;  // admin/testing/peek.hpp: what tests read of private state
}  // namespace admin::testing

namespace admin::site {

inline constexpr std::uint32_t kRequestsPerWindow = 120;
inline constexpr std::chrono::seconds kRateWindow{60};
inline constexpr std::size_t kPruneAbove = 10'000;
// Past this many addresses the oldest window is forgotten to admit a new one.
inline constexpr std::size_t kMaxRateEntries = 32'768;

class RateLimit {
 public:
  explicit RateLimit(std::size_t max_entries = kMaxRateEntries) : max_entries_(max_entries) {}

  // Counts the request (refused ones too); false when it is over the limit.
  bool admit(std::string_view client, base::Instant now);

 private:
  friend struct testing::Peek;
  // Keys by window start, oldest first: expiry pops from the front instead
  // of scanning the table.
  using Order = std::list<std::string>;
  struct Window {
    std::uint32_t count = 0;
    base::Instant start;
    Order::iterator place;
  };
  void forget_oldest();

  std::size_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> table_;
  Order order_;
};

// 429 with "Retry-After: 60" and "Too many requests." (no security headers).
http::Response too_many_requests();

}  // namespace admin::site
