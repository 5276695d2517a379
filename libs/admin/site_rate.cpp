/*
 * Counts requests per client address in one table under a mutex, with a fixed window for each
 * address. admit first sweeps out expired windows if the table is large, then starts, restarts or
 * raises the client's count.
 */
#include "admin/site_rate.hpp"

namespace admin::site {

bool RateLimit::admit(std::string_view client, base::Instant now) {
  const std::string key = http::canonical_ip(client);
  std::lock_guard lock(mutex_);
  if (table_.size() > kPruneAbove) {
    std::erase_if(table_, [&](const auto& e) { return now - e.second.start >= kRateWindow; });
  }
  // A new window begins at 0 and is raised to 1 below, so first and later requests take the same
  // path.
  auto [it, fresh] = table_.try_emplace(key, Window{0, now});
  Window& w = it->second;
  if (now - w.start >= kRateWindow) {
    w = Window{1, now};
  } else if (w.count < UINT32_MAX) {
    ++w.count;
  }
  return w.count <= kRequestsPerWindow;
}

std::size_t RateLimit::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

http::Response too_many_requests() {
  auto r = http::plain(429, "Too many requests.");
  r.set("Retry-After", "60");
  return r;
}

}  // namespace admin::site
