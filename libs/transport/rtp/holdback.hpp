#pragma once
// Reorder buffer of one incoming stream: packets leave in sequence order; a gap
// is waited for until enough stands behind it, then it is skipped and the next
// packet leaves flagged as following a gap. For audio "enough" is more than
// `depth` packets; for video it is `depth` whole frames, so that a
// retransmission has time to arrive even when a frame spans many packets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace transport::rtp {

// One packet as it moves through the stream; `payload` is borrowed.
struct PacketView {
  std::int64_t seq = 0;  // extended sequence number
  std::uint32_t timestamp = 0;
  std::uint8_t pt = 0;
  bool marker = false;
  std::optional<std::uint64_t> capture_ntp;
  std::span<const std::uint8_t> payload;
};

class Holdback {
 public:
  static constexpr std::size_t kMaxDepth = 512;
  // Packets held behind a gap in frame mode before it is given up regardless.
  static constexpr std::size_t kMaxHeldPackets = 1024;

  enum class Result { Released, Held, Late, Duplicate };
  // What `depth` counts.
  enum class Unit { Packets, Frames };

  explicit Holdback(std::size_t depth, Unit unit = Unit::Packets);

  // Takes one packet; `release(const PacketView&, bool gap_before)` is called
  // for every packet that leaves, in sequence order, before push returns.
  template <class F>
  Result push(const PacketView& p, F&& release);

  // Releases everything held (gaps flagged) and forgets the position, so the
  // next packet pushed starts the stream afresh.
  template <class F>
  void flush(F&& release);

  // The sequence number the buffer waits for; none before the first packet.
  std::optional<std::int64_t> next() const { return next_; }
  std::size_t held() const { return held_.size(); }
  std::size_t depth() const { return depth_; }
  // Frames held whose packets, from the one after a frame end through the
  // marker, are all present.
  std::size_t complete_frames() const;

 private:
  struct Slot {
    PacketView meta;
    std::vector<std::uint8_t> bytes;
    PacketView view() const {
      PacketView v = meta;
      v.payload = bytes;
      return v;
    }
  };

  template <class F>
  void drain(F& release, bool gap);
  bool give_up() const;

  std::size_t depth_;
  Unit unit_;
  std::optional<std::int64_t> next_;
  std::vector<Slot> held_;   // sorted by seq
  std::vector<Slot> spare_;  // buffers kept for reuse
};

template <class F>
Holdback::Result Holdback::push(const PacketView& p, F&& release) {
  if (!next_) {
    next_ = p.seq;
  }
  if (p.seq < *next_) {
    return Result::Late;
  }
  if (p.seq == *next_) {
    release(p, false);
    ++*next_;
    drain(release, false);
    return Result::Released;
  }
  auto it = std::lower_bound(held_.begin(), held_.end(), p.seq,
                             [](const Slot& s, std::int64_t seq) { return s.meta.seq < seq; });
  if (it != held_.end() && it->meta.seq == p.seq) {
    return Result::Duplicate;
  }
  Slot slot;
  if (!spare_.empty()) {
    slot = std::move(spare_.back());
    spare_.pop_back();
  }
  slot.meta = p;
  slot.meta.payload = {};
  slot.bytes.assign(p.payload.begin(), p.payload.end());
  held_.insert(it, std::move(slot));
  // Giving up one gap may leave another behind it that is due as well.
  while (!held_.empty() && give_up()) {
    next_ = held_.front().meta.seq;
    drain(release, true);
  }
  return Result::Held;
}

template <class F>
void Holdback::drain(F& release, bool gap) {
  while (!held_.empty() && held_.front().meta.seq == *next_) {
    release(held_.front().view(), gap);
    gap = false;
    ++*next_;
    spare_.push_back(std::move(held_.front()));
    held_.erase(held_.begin());
  }
}

template <class F>
void Holdback::flush(F&& release) {
  while (!held_.empty()) {
    const bool gap = !next_ || held_.front().meta.seq != *next_;
    next_ = held_.front().meta.seq;
    drain(release, gap);
  }
  next_.reset();
}

}  // namespace transport::rtp
