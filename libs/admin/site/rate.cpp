/*
 * Counts requests per client in a table of windows, with a list that holds the same keys ordered
 * by window start. Both change together under one mutex: a new or restarted window goes to the
 * list's end, so expired and surplus windows are taken from its front.
 */
#include "admin/site/rate.hpp"

namespace admin::site {

bool RateLimit::admit(std::string_view client, base::Instant now) {
  std::string key = http::address_key(client);
  std::lock_guard lock(mutex_);
  if (table_.size() > kPruneAbove) {
    while (!order_.empty() && now - table_.at(order_.front()).start >= kRateWindow) {
      forget_oldest();
    }
  }
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= max_entries_) {
      forget_oldest();
    }
    order_.push_back(key);
    it = table_.emplace(std::move(key), Window{0, now, std::prev(order_.end())}).first;
  }
  Window& w = it->second;
  if (now - w.start >= kRateWindow) {
    w.count = 1;
    w.start = now;
    order_.splice(order_.end(), order_, w.place);  // now the newest window
  } else if (w.count < UINT32_MAX) {
    ++w.count;
  }
  return w.count <= kRequestsPerWindow;
}

// The table entry goes first, because the key used to find it lives in the list node. The caller
// holds the mutex.
void RateLimit::forget_oldest() {
  table_.erase(order_.front());
  order_.pop_front();
}

http::Response too_many_requests() {
  auto r = http::plain(429, "Too many requests.");
  r.set("Retry-After", "60");
  return r;
}

}  // namespace admin::site
