#pragma once
// Records and diagnostic lines that a peer can cause before it has proved
// anything (a failed TLS handshake, a refusal, a locked-out sign-in) are
// written at most once per address, kind and quiet period; the next one
// written for that address and kind says how many were left out. A flood
// from one host then costs a line a minute instead of wiping the log.
//
// The table of addresses is bounded. When it is full and none of its
// entries' quiet periods has passed, a new address shares one overflow
// entry per kind: written once a quiet period, counted otherwise. Entries
// are never evicted early, since an address written again before its
// minute is up would break the bound: at most `max_entries` records plus
// one per kind in any quiet period. Entries whose quiet period has passed
// are dropped when room is needed; one that held a count hands it to its
// kind's overflow entry, and the next record of that kind written, from any
// address, carries that shared count on top of its own. So every event is
// written or counted in a later record, of its address or of its kind.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "json/json.hpp"

namespace audit {

inline constexpr base::Duration kPeerQuiet = std::chrono::minutes(1);
// Addresses and kinds remembered at once; past that, new ones share one
// overflow entry per kind.
inline constexpr std::size_t kPeerGateEntries = 1024;

class PeerGate {
 public:
  explicit PeerGate(std::size_t max_entries = kPeerGateEntries, base::Duration quiet = kPeerQuiet)
      : max_entries_(max_entries), quiet_(quiet) {}
  PeerGate(const PeerGate&) = delete;
  PeerGate& operator=(const PeerGate&) = delete;

  // Whether a record of `kind` caused by `ip` is written now: none to leave
  // it out, else how many of its kind from that address were left out since
  // the last one written (with the kind's shared count). Addresses count by
  // base::address_group.
  std::optional<std::uint64_t> pass(std::string_view kind, const boost::asio::ip::address& ip,
                                    base::Instant now);

  std::size_t size() const;

 private:
  struct Entry {
    base::Instant since;  // the last one written
    std::uint64_t left_out = 0;
  };
  // A kind's overflow entry, and the counts of entries that aged out.
  struct Shared {
    std::optional<base::Instant> since;  // the last one written through it
    std::uint64_t left_out = 0;
  };
  using Key = std::pair<std::string, boost::asio::ip::address>;

  bool quiet(base::Instant since, base::Instant now) const;
  std::uint64_t written(std::string_view kind, std::uint64_t own);
  void sweep(base::Instant now);

  const std::size_t max_entries_;
  const base::Duration quiet_;
  mutable std::mutex mutex_;
  std::map<Key, Entry, std::less<>> entries_;
  std::map<std::string, Shared, std::less<>> shared_;  // per kind
  base::Instant next_sweep_{};
};

// Adds "suppressed": n to a record's fields when n is not 0.
void note_left_out(json::Value& fields, std::uint64_t n);
// The line as written, with " (n more like it left out)" when n is not 0.
std::string with_left_out(std::string_view line, std::uint64_t n);

}  // namespace audit
