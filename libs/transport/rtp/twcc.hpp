#pragma once
// Transport-wide congestion control feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01): arrival times of the
// packets that carry a transport-wide sequence number, reported back as RTPFB
// FMT 15 messages.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/clock.hpp"

namespace transport::rtp {

class TwccRecorder {
 public:
  // Arrivals kept; a feedback message never reaches back further than this.
  static constexpr std::int64_t kWindow = 4096;

  TwccRecorder();

  void on_packet(std::uint16_t seq, base::Instant arrival, std::uint32_t media_ssrc);

  // Arrivals wait to be reported.
  bool pending() const { return started_ && next_report_ <= max_seq_; }

  // Appends one feedback message of at most `max_bytes` (at least 32) bytes,
  // covering the oldest unreported numbers; false when there was nothing.
  bool write_feedback(std::vector<std::uint8_t>& out, std::uint32_t sender, std::size_t max_bytes);

 private:
  struct Slot {
    std::int64_t seq = -1;
    std::int64_t us = 0;  // arrival, microseconds since the first packet
  };

  std::vector<Slot> ring_;
  bool started_ = false;
  base::Instant epoch_{};
  std::int64_t max_seq_ = 0;
  std::int64_t next_report_ = 0;  // first number not yet reported
  std::uint8_t feedback_count_ = 0;
  std::uint32_t media_ssrc_ = 0;
  std::vector<std::uint8_t> symbols_;  // scratch: 0 lost, 1 small delta, 2 large delta
  std::vector<std::int32_t> deltas_;   // scratch: 250 µs ticks
};

}  // namespace transport::rtp
