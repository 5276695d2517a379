#pragma once
// Slows down guessing of the room code: per-address lock-out after repeated
// wrong codes, and a call for a new code after many wrong codes against one.
// Addresses count by base::address_group: an IPv6 host by its /64.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <variant>

#include "base/clock.hpp"

namespace pairing::limit {

struct Record {
  std::deque<base::Instant> failures;  // oldest first
  std::optional<base::Instant> locked_until;
  std::uint64_t running = 0;  // attempts started and not yet judged
};

struct FailOutcome {
  std::optional<base::Duration> locked;  // set when this failure started a lock-out
  bool replace_code = false;
};

class Limiter {
 public:
  Limiter(base::Duration failure_window, base::Duration lockout, std::uint64_t max_failures,
          std::uint32_t code_failures);

  // Time left of the address's lock-out, none when it isn't locked at `now`.
  std::optional<base::Duration> locked_for(const boost::asio::ip::address& address,
                                           base::Instant now) const;

  // Records one wrong code from `address` against code `generation`. A
  // started attempt (see start) is judged by it.
  FailOutcome failed(const boost::asio::ip::address& address, std::uint64_t generation,
                     base::Instant now);

  // Whether an attempt from `address` may start guessing.
  struct Locked {
    base::Duration left;  // of the address's lock-out
  };
  struct Full {};  // its running attempts would take it past the limit: not now
  struct Go {};
  using Start = std::variant<Go, Locked, Full>;

  // An attempt from `address` starts: it counts toward the limit from now on,
  // so concurrent attempts can't run more guesses than the limit allows. One
  // that would go past it is turned away without locking anyone out: only a
  // judged wrong code locks. Every attempt that may go ends with failed or
  // withdraw.
  Start start(const boost::asio::ip::address& address, base::Instant now);

  // A started attempt ended without a wrong code (paired, or gave up before
  // its guess was judged).
  void withdraw(const boost::asio::ip::address& address);

  // The record kept for an address, if any.
  const Record* record(const boost::asio::ip::address& address) const;

 private:
  void prune(base::Instant now);
  base::Instant lock_end(base::Instant now) const;

  base::Duration failure_window_;
  base::Duration lockout_;
  std::uint64_t max_failures_;
  std::uint32_t code_failures_;
  std::unordered_map<boost::asio::ip::address, Record> records_;
  std::uint64_t counted_generation_ = 0;
  std::uint32_t wrong_codes_ = 0;
};

// ::ffff:a.b.c.d as a.b.c.d; every other address as it is.
boost::asio::ip::address canonical(const boost::asio::ip::address& address);

}  // namespace pairing::limit
