#include "audit/gate.hpp"

#include <fmt/format.h>

#include "base/address.hpp"

namespace audit {

std::optional<std::uint64_t> PeerGate::pass(std::string_view kind,
                                            const boost::asio::ip::address& ip, base::Instant now) {
  Key key{std::string(kind), base::address_group(ip)};
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    Entry& e = it->second;
    if (quiet(e.since, now)) {
      ++e.left_out;
      return std::nullopt;
    }
    e.since = now;
    return written(kind, std::exchange(e.left_out, 0));
  }
  if (entries_.size() >= max_entries_) {
    sweep(now);
  }
  if (entries_.size() < max_entries_) {
    entries_.emplace(std::move(key), Entry{now, 0});
    return written(kind, 0);
  }
  auto it = shared_.find(kind);
  if (it == shared_.end()) {
    it = shared_.emplace(std::string(kind), Shared{}).first;
  }
  Shared& s = it->second;
  if (s.since && quiet(*s.since, now)) {
    ++s.left_out;
    return std::nullopt;
  }
  s.since = now;
  return written(kind, 0);
}

bool PeerGate::quiet(base::Instant since, base::Instant now) const {
  return now < since || now - since < quiet_;
}

// A record of `kind` is being written: it carries its own count and whatever
// its kind's shared entry holds.
std::uint64_t PeerGate::written(std::string_view kind, std::uint64_t own) {
  auto it = shared_.find(kind);
  return it == shared_.end() ? own : own + std::exchange(it->second.left_out, 0);
}

// Forgets entries whose quiet period has passed; a count one kept goes to its
// kind's shared entry. A full table of recent entries is swept again only
// once the oldest of them has aged out, so a flood costs no sweep per record.
void PeerGate::sweep(base::Instant now) {
  if (now < next_sweep_) {
    return;
  }
  base::Instant oldest = base::Instant::max();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (quiet(it->second.since, now)) {
      oldest = std::min(oldest, it->second.since);
      ++it;
      continue;
    }
    if (it->second.left_out != 0) {
      const std::string& kind = it->first.first;
      auto s = shared_.find(kind);
      if (s == shared_.end()) {
        s = shared_.emplace(kind, Shared{}).first;
      }
      s->second.left_out += it->second.left_out;
    }
    it = entries_.erase(it);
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
