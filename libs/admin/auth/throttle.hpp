#pragma once
// The wrong-password throttle: five wrong passwords from one address lock it
// out for 300 seconds after the last one. An attempt counts toward the five
// from the moment its verification starts, so parallel requests get no more
// guesses than sequential ones: one that would go past them is turned away
// for now, without a lock-out. IPv6 addresses count by their /64; the table
// is bounded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/clock.hpp"

namespace admin::testing {
struct Peek;  // admin/testing/peek.hpp: what tests read of private state
}  // namespace admin::testing

namespace admin::auth {

inline constexpr std::uint32_t kMaxFailures = 5;
inline constexpr std::chrono::seconds kLockout{300};
inline constexpr std::size_t kMaxThrottleEntries = 4096;

class Throttle;

// One password verification in flight. Ends with succeeded(), failed() or
// not_checked(); dropped without either, it counts as a failure (a request
// abandoned mid-check must not hand back its guess).
class Attempt {
 public:
  Attempt(Attempt&& other) noexcept;
  Attempt& operator=(Attempt&&) = delete;
  ~Attempt();

  void succeeded();
  struct Failure {
    std::uint32_t failures = 0;
    std::optional<std::uint64_t> locked_for;  // set when this failure started a lock-out
  };
  Failure failed(base::Instant now);
  // The password was never examined (no stored hash): nothing is counted.
  void not_checked();

 private:
  friend class Throttle;
  Attempt(Throttle* throttle, std::string ip, base::Instant started)
      : throttle_(throttle), ip_(std::move(ip)), started_(started) {}
  Throttle* throttle_;
  std::string ip_;
  base::Instant started_;
};

class Throttle {
 public:
  explicit Throttle(std::size_t max_entries = kMaxThrottleEntries) : max_entries_(max_entries) {}

  // Refused: whole seconds left of the lock-out, plus one.
  struct Locked {
    std::uint64_t secs = 0;
  };
  // Refused for now: the address's failures and checks in flight already use
  // up its five guesses (or every table entry has a check in flight).
  struct Busy {};
  // Starts an attempt from `ip` (canonical text), or refuses it.
  std::variant<Locked, Attempt, Busy> begin(const std::string& ip, base::Instant now);

 private:
  friend class Attempt;
  friend struct testing::Peek;
  struct Entry {
    std::uint32_t failures = 0;
    std::uint32_t in_flight = 0;
    base::Instant last_failure{};
  };
  using Table = std::map<std::string, Entry, std::less<>>;

  static std::optional<std::uint64_t> remaining(const Entry& e, base::Instant now);
  bool make_room(base::Instant now);
  void release(const std::string& ip);
  Attempt::Failure record_failure(const std::string& ip, base::Instant now);
  void record_success(const std::string& ip);
  void finish(const std::string& ip, bool succeeded);

  std::size_t max_entries_;
  mutable std::mutex mutex_;
  Table table_;
};

}  // namespace admin::auth
