/*
 * Tracks which packets of a stream arrived, derives the loss and jitter figures for receiver
 * reports, and schedules repeat requests for missing packets. Wire numbers pass through unwrap to
 * become 64-bit, and record then counts them against a ring of bits covering the last kHistory
 * numbers. Each report works on the difference from the totals saved by the one before, so calling
 * it has a side effect. NackList is independent of this and keeps its entries sorted so that
 * lookups can use binary search.
 */
#include "transport/rtp/receive_stats.hpp"

#include <algorithm>
#include <cstdlib>

namespace transport::rtp {

std::int64_t ReceiveStats::unwrap(std::uint16_t seq) const {
  if (!started_) {
    return seq;
  }
  // The signed 16-bit difference picks the nearer direction across a wrap: with highest_ at 65535,
  // number 2 gives +3 and so 65538.
  const auto delta = static_cast<std::int16_t>(
      static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(highest_)));
  return highest_ + delta;
}

bool ReceiveStats::test(std::int64_t ext) const {
  // Numbers below the first one can unwrap to negative values. The unsigned cast still maps them
  // to the right slot because kHistory divides 2^64, so -1 lands on 1023.
  const auto i = static_cast<std::uint64_t>(ext) % kHistory;
  return (seen_[i / 64] >> (i % 64)) & 1u;
}
void ReceiveStats::set(std::int64_t ext) {
  const auto i = static_cast<std::uint64_t>(ext) % kHistory;
  seen_[i / 64] |= std::uint64_t{1} << (i % 64);
}
void ReceiveStats::clear(std::int64_t ext) {
  const auto i = static_cast<std::uint64_t>(ext) % kHistory;
  seen_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
}

bool ReceiveStats::record(std::int64_t ext) {
  if (!started_) {
    started_ = true;
    base_ = highest_ = ext;
    set(ext);
    received_ = 1;
    return true;
  }
  if (ext > highest_) {
    if (ext - highest_ >= kHistory) {
      seen_.fill(0);
    } else {
      // Slots for the skipped numbers still hold marks from kHistory earlier, and unless cleared
      // they would make late arrivals look like duplicates.
      for (std::int64_t s = highest_ + 1; s <= ext; ++s) {
        clear(s);
      }
    }
    highest_ = ext;
  } else if (ext <= highest_ - kHistory || test(ext)) {
    return false;
  }
  set(ext);
  // A reordered packet from before the first arrival lowers the base, so the expected count grows
  // along with the received count.
  base_ = std::min(base_, ext);
  ++received_;
  return true;
}

void ReceiveStats::update_jitter(std::uint32_t rtp_ts, std::uint32_t arrival) {
  const auto transit = static_cast<std::int32_t>(arrival - rtp_ts);
  if (last_transit_) {
    const std::int64_t d = std::llabs(std::int64_t{transit} - *last_transit_);
    // The jitter is kept times 16, and the added 8 rounds the division. From 160 (a jitter of 10),
    // a difference of 26 gives 160 + 26 - 10 = 176, or 11.
    jitter_q4_ += d - ((jitter_q4_ + 8) >> 4);
    jitter_q4_ = std::clamp<std::int64_t>(jitter_q4_, 0, std::int64_t{0xffffffff} << 4);
  }
  last_transit_ = transit;
}

void ReceiveStats::restart() { *this = ReceiveStats{}; }

ReceiveStats::Report ReceiveStats::report() {
  Report r;
  if (!started_) {
    return r;
  }
  const std::int64_t expected = highest_ - base_ + 1;
  const std::int64_t lost = expected - static_cast<std::int64_t>(received_);
  r.cumulative_lost =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7fffff));
  const std::int64_t expected_interval = expected - expected_prior_;
  const std::int64_t received_interval = static_cast<std::int64_t>(received_ - received_prior_);
  const std::int64_t lost_interval = expected_interval - received_interval;
  if (expected_interval > 0 && lost_interval > 0) {
    // The fraction is in 256ths: 5 lost of 25 expected gives 1280 / 25 = 51. Losing all of them
    // would give 256, hence the cap at 255.
    r.fraction_lost = static_cast<std::uint8_t>(
        std::min<std::int64_t>(255, (lost_interval << 8) / expected_interval));
  }
  expected_prior_ = expected;
  received_prior_ = received_;
  r.extended_highest = static_cast<std::uint32_t>(highest_);
  r.jitter = static_cast<std::uint32_t>(jitter_q4_ >> 4);
  return r;
}

void NackList::add_gap(std::int64_t from, std::int64_t to, base::Instant now) {
  if (to <= from || to - from > static_cast<std::int64_t>(kMaxEntries)) {
    return;
  }
  for (std::int64_t s = from; s < to; ++s) {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), s,
                               [](const Entry& e, std::int64_t v) { return e.seq < v; });
    if (it != entries_.end() && it->seq == s) {
      // A number already listed keeps its send count and due time, so reporting a gap twice does
      // not restart its requests.
      continue;
    }
    entries_.insert(it, Entry{s, 0, now});
  }
  if (entries_.size() > kMaxEntries) {
    // Entries ascend, so trimming from the front drops the lowest numbers first.
    entries_.erase(entries_.begin(),
                   entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - kMaxEntries));
  }
}

void NackList::received(std::int64_t seq) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, std::int64_t v) { return e.seq < v; });
  if (it != entries_.end() && it->seq == seq) {
    entries_.erase(it);
  }
}

void NackList::forget_before(std::int64_t seq) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                             [](const Entry& e, std::int64_t v) { return e.seq < v; });
  entries_.erase(entries_.begin(), it);
}

std::optional<base::Instant> NackList::next_due() const {
  std::optional<base::Instant> due;
  for (const auto& e : entries_) {
    if (!due || e.due < *due) {
      due = e.due;
    }
  }
  return due;
}

void NackList::take_due(base::Instant now, std::vector<std::int64_t>& out) {
  for (auto& e : entries_) {
    if (e.due > now) {
      continue;
    }
    out.push_back(e.seq);
    ++e.sends;
    e.due = base::saturating_add(now, kRetry);
  }
  // An entry goes after its third request, whether or not the packet came. Erasing waits until the
  // loop is done because it would disturb the iteration.
  std::erase_if(entries_, [](const Entry& e) { return e.sends >= kMaxSends; });
}

}  // namespace transport::rtp
