#pragma once
// Per-stream reception bookkeeping for receiver reports (RFC 3550 A.1, A.3,
// A.8) and the list of missing packets to ask for again (RFC 4585 NACK).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.hpp"

namespace transport::rtp {

class ReceiveStats {
 public:
  // Extended sequence number of `seq`: the one nearest the highest seen.
  std::int64_t unwrap(std::uint16_t seq) const;
  bool started() const { return started_; }
  std::int64_t highest() const { return highest_; }

  // Counts an arrival; false when the number was seen before or is too old
  // to tell.
  bool record(std::int64_t ext);

  // Interarrival jitter from one packet sent at `rtp_ts` that arrived at
  // `arrival` (both in the stream's clock units).
  void update_jitter(std::uint32_t rtp_ts, std::uint32_t arrival);

  // Forgets everything (the sender restarted its numbering).
  void restart();

  struct Report {
    std::uint8_t fraction_lost = 0;
    std::int32_t cumulative_lost = 0;  // clamped to 24-bit signed
    std::uint32_t extended_highest = 0;
    std::uint32_t jitter = 0;
  };
  // Figures for one report block; starts the next reporting interval.
  Report report();

 private:
  static constexpr std::int64_t kHistory = 1024;
  bool test(std::int64_t ext) const;
  void set(std::int64_t ext);
  void clear(std::int64_t ext);

  bool started_ = false;
  std::int64_t base_ = 0;
  std::int64_t highest_ = 0;
  std::uint64_t received_ = 0;
  std::int64_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  std::array<std::uint64_t, kHistory / 64> seen_{};
  std::int64_t jitter_q4_ = 0;
  std::optional<std::int32_t> last_transit_;
};

// Missing sequence numbers and how often each was asked for.
class NackList {
 public:
  static constexpr std::size_t kMaxEntries = 128;
  static constexpr unsigned kMaxSends = 3;
  static constexpr base::Duration kRetry = std::chrono::milliseconds(100);

  // [from, to) went missing at `now`. A gap wider than kMaxEntries is not
  // asked for: the frames it touches are lost either way.
  void add_gap(std::int64_t from, std::int64_t to, base::Instant now);
  void received(std::int64_t seq);
  // Numbers below `seq` are past use.
  void forget_before(std::int64_t seq);
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  std::optional<base::Instant> next_due() const;
  // Appends the numbers due at `now` and counts them as sent.
  void take_due(base::Instant now, std::vector<std::int64_t>& out);

 private:
  struct Entry {
    std::int64_t seq;
    unsigned sends;
    base::Instant due;
  };
  std::vector<Entry> entries_;  // ascending seq
};

}  // namespace transport::rtp
