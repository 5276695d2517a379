/*
 * Keeps recent wrong codes, running attempts and an optional lock-out end for each address group,
 * and decides whether another guess may begin. A successful start reserves a slot, which failed
 * turns into a counted failure and withdraw gives back. Apart from that, failed counts wrong codes
 * against one generation across all addresses. There is no locking inside, so callers must not run
 * these methods concurrently on one Limiter.
 */
#include "pairing/limit.hpp"

#include "base/address.hpp"
#include "base/log.hpp"

namespace pairing::limit {

namespace ip = boost::asio::ip;

ip::address canonical(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

Limiter::Limiter(base::Duration failure_window, base::Duration lockout, std::uint64_t max_failures,
                 std::uint32_t code_failures)
    : failure_window_(failure_window),
      lockout_(lockout),
      max_failures_(max_failures),
      code_failures_(code_failures) {}

std::optional<base::Duration> Limiter::locked_for(const ip::address& address,
                                                  base::Instant now) const {
  const Record* rec = record(address);
  if (!rec || !rec->locked_until || now >= *rec->locked_until) {
    return std::nullopt;
  }
  return *rec->locked_until - now;
}

const Record* Limiter::record(const ip::address& address) const {
  const auto it = records_.find(base::address_group(address));
  return it == records_.end() ? nullptr : &it->second;
}

void Limiter::prune(base::Instant now) {
  for (auto it = records_.begin(); it != records_.end();) {
    Record& rec = it->second;
    // Failures are stored oldest first, so the first one still inside the window ends the scan.
    while (!rec.failures.empty()) {
      // A failure stamped after `now` has aged zero.
      const base::Duration age =
          now > rec.failures.front() ? now - rec.failures.front() : base::Duration::zero();
      if (age < failure_window_) {
        break;
      }
      rec.failures.pop_front();
    }
    if (rec.locked_until && now < *rec.locked_until) {
      ++it;
      continue;
    }
    rec.locked_until.reset();
    // A record with running attempts must stay even without failures, or their reserved slots
    // would be forgotten.
    it = rec.failures.empty() && rec.running == 0 ? records_.erase(it) : std::next(it);
  }
}

base::Instant Limiter::lock_end(base::Instant now) const {
  const auto until = base::checked_add(now, lockout_);
  base::check(until.has_value(), "pairing", "lock-out end is past the clock's range");
  return *until;
}

Limiter::Start Limiter::start(const ip::address& address, base::Instant now) {
  if (auto left = locked_for(address, now)) {
    return Locked{*left};
  }
  prune(now);
  Record& rec = records_[base::address_group(address)];
  // Running attempts count as if already wrong: with a limit of 5, four failures and one running
  // attempt give Full.
  if (rec.failures.size() + rec.running >= max_failures_) {
    return Full{};
  }
  ++rec.running;
  return Go{};
}

void Limiter::withdraw(const ip::address& address) {
  const auto it = records_.find(base::address_group(address));
  if (it != records_.end() && it->second.running > 0) {
    --it->second.running;
  }
}

FailOutcome Limiter::failed(const ip::address& address, std::uint64_t generation,
                            base::Instant now) {
  prune(now);
  FailOutcome outcome;
  Record& rec = records_[base::address_group(address)];
  if (rec.running > 0) {
    --rec.running;
  }
  rec.failures.push_back(now);
  if (rec.failures.size() >= max_failures_) {
    // Emptying the list makes the count start from zero after the lock-out, instead of locking
    // again on the next wrong code.
    rec.failures.clear();
    rec.locked_until = lock_end(now);
    outcome.locked = lockout_;
  }

  std::uint32_t count = 1;
  if (generation == counted_generation_) {
    count = wrong_codes_ + 1;
  } else {
    counted_generation_ = generation;
  }
  // With a limit of 20, the 19th wrong code is stored and the 20th resets the count and asks for a
  // new code.
  if (count < code_failures_) {
    wrong_codes_ = count;
  } else {
    wrong_codes_ = 0;
    outcome.replace_code = true;
  }
  return outcome;
}

}  // namespace pairing::limit
