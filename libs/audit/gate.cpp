#include "audit/gate.hpp"

#include <fmt/format.h>

#include "base/address.hpp"

namespace audit {

std::optional<std::uint64_t> PeerGate::pass(std::string_view kind,
                                            const boost::asio::ip::address& ip, base::Instant now) {
  Key key{std::string(kind), base::address_group(ip)};
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    return pass_locked(it->second, now);
  }
  if (entries_.size() >= max_entries_) {
    sweep(now);
  }
  if (entries_.size() < max_entries_) {
    entries_.emplace(std::move(key), Entry{now, 0});
    return 0;
  }
  auto it = overflow_.find(kind);
  if (it == overflow_.end()) {
    overflow_.emplace(std::string(kind), Entry{now, 0});
    return 0;
  }
  return pass_locked(it->second, now);
}

std::optional<std::uint64_t> PeerGate::pass_locked(Entry& e, base::Instant now) {
  if (now < e.since || now - e.since < quiet_) {
    ++e.left_out;
    return std::nullopt;
  }
  e.since = now;
  return std::exchange(e.left_out, 0);
}

// Forgets entries whose quiet period has passed (a count they kept is lost
// with them). A full table of recent entries is swept again only once the
// oldest of them has aged out, so a flood costs no sweep per record.
void PeerGate::sweep(base::Instant now) {
  if (now < next_sweep_) {
    return;
  }
  base::Instant oldest = base::Instant::max();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now < it->second.since || now - it->second.since < quiet_) {
      oldest = std::min(oldest, it->second.since);
      ++it;
    } else {
      it = entries_.erase(it);
    }
  }
  next_sweep_ = oldest == base::Instant::max() ? now : base::saturating_add(oldest, quiet_);
}

std::size_t PeerGate::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void note_left_out(json::Value& fields, std::uint64_t n) {
  if (n != 0) {
    fields.add("suppressed", json::Value::number(n));
  }
}

std::string with_left_out(std::string_view line, std::uint64_t n) {
  if (n == 0) {
    return std::string(line);
  }
  return fmt::format("{} ({} more like it left out)", line, n);
}

}  // namespace audit
