/*
 * Decides when a reorder buffer stops waiting for a gap, by counting either held packets or whole
 * held frames.
 */
#include "transport/rtp/holdback.hpp"

namespace transport::rtp {

Holdback::Holdback(std::size_t depth, Unit unit) : depth_(std::min(depth, kMaxDepth)), unit_(unit) {
  const std::size_t most = unit_ == Unit::Packets ? depth_ + 1 : 64;
  held_.reserve(most);
  spare_.reserve(most);
}

std::size_t Holdback::complete_frames() const {
  std::size_t frames = 0;
  bool start_known = false;  // the current run's frame began right after a frame end
  for (std::size_t i = 0; i < held_.size(); ++i) {
    const PacketView& p = held_[i].meta;
    const bool adjacent = i > 0 && held_[i - 1].meta.seq + 1 == p.seq;
    if (!adjacent) {
      start_known = false;  // what came before this packet is missing
    } else if (held_[i - 1].meta.marker || held_[i - 1].meta.timestamp != p.timestamp) {
      start_known = true;
    }
    // A marker alone is not enough. Holding 11 to 13 with markers on 11 and 13 counts one frame,
    // 12 to 13, because the start of the one ending at 11 is unknown.
    if (p.marker && start_known) {
      ++frames;
    }
  }
  return frames;
}

bool Holdback::give_up() const {
  if (unit_ == Unit::Packets) {
    return held_.size() > depth_;
  }
  return held_.size() > kMaxHeldPackets || complete_frames() >= depth_;
}

}  // namespace transport::rtp
