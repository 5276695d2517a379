#pragma once
// RTCP packets this receiver reads (sender reports, RFC 3550) and writes
// (receiver reports, SDES CNAME, generic NACK and PLI of RFC 4585).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "transport/rtp/packet.hpp"

namespace transport::rtp {

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp_time = 0;
};

// Calls `f(const SenderReport&)` for each sender report in a compound packet;
// stops at the first packet whose header or length does not hold.
template <class F>
void for_each_sender_report(std::span<const std::uint8_t> c, F&& f) {
  std::size_t off = 0;
  while (c.size() - off >= 4) {
    const std::uint8_t* h = c.data() + off;
    if ((h[0] >> 6) != 2) {
      return;
    }
    const std::size_t len = (std::size_t{load16(h + 2)} + 1) * 4;
    if (len > c.size() - off) {
      return;
    }
    if (h[1] == 200 && len >= 28) {
      f(SenderReport{load32(h + 4), load64(h + 8), load32(h + 16)});
    }
    off += len;
  }
}

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;
  std::uint32_t extended_highest = 0;
  std::uint32_t jitter = 0;
  std::uint32_t lsr = 0;   // middle 32 bits of the last SR's NTP time
  std::uint32_t dlsr = 0;  // 1/65536 s since that SR arrived
};

inline constexpr std::size_t kMaxReportBlocks = 31;

void write_receiver_report(std::vector<std::uint8_t>& out, std::uint32_t sender,
                           std::span<const ReportBlock> blocks);
void write_sdes_cname(std::vector<std::uint8_t>& out, std::uint32_t ssrc, std::string_view cname);
// Generic NACK; `seqs` ascending (by extended number), packed into PID/BLP pairs.
void write_nack(std::vector<std::uint8_t>& out, std::uint32_t sender, std::uint32_t media,
                std::span<const std::uint16_t> seqs);
void write_pli(std::vector<std::uint8_t>& out, std::uint32_t sender, std::uint32_t media);

// Size of the NACK message that write_nack would produce.
std::size_t nack_size(std::span<const std::uint16_t> seqs);

void put16(std::vector<std::uint8_t>& out, std::uint16_t v);
void put32(std::vector<std::uint8_t>& out, std::uint32_t v);
// Fills in the length field of the RTCP packet that starts at `start`.
void finish_rtcp(std::vector<std::uint8_t>& out, std::size_t start);

}  // namespace transport::rtp
