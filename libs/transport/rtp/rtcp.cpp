/*
 * Serialises RTCP packets by appending them to a byte vector, so successive calls can build up a
 * compound packet. Each writer notes where its packet starts, puts a zero in the length field,
 * writes the body and lets finish_rtcp fill in the length. Multi-byte values go out in network
 * byte order through put16 and put32.
 */
#include "transport/rtp/rtcp.hpp"

#include <algorithm>

namespace transport::rtp {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

void finish_rtcp(std::vector<std::uint8_t>& out, std::size_t start) {
  // RTCP counts the length in 32-bit words minus one, so a report with one block, 32 bytes long,
  // stores 7. The packet must already be a whole number of words, or the division would drop the
  // remainder.
  const std::size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = static_cast<std::uint8_t>(words >> 8);
  out[start + 3] = static_cast<std::uint8_t>(words);
}

void write_receiver_report(std::vector<std::uint8_t>& out, std::uint32_t sender,
                           std::span<const ReportBlock> blocks) {
  // The count shares its byte with the version bits, so it has to be limited; blocks beyond the
  // limit are left out.
  const std::size_t n = std::min(blocks.size(), kMaxReportBlocks);
  const std::size_t start = out.size();
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  out.push_back(201);
  put16(out, 0);
  put32(out, sender);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& b = blocks[i];
    put32(out, b.ssrc);
    // The mask keeps the loss as 24-bit two's complement, so -1 becomes 0xffffff. Without it, the
    // sign bits would overwrite the fraction in the top byte.
    put32(out, (std::uint32_t{b.fraction_lost} << 24) |
                   (static_cast<std::uint32_t>(b.cumulative_lost) & 0xffffff));
    put32(out, b.extended_highest);
    put32(out, b.jitter);
    put32(out, b.lsr);
    put32(out, b.dlsr);
  }
  finish_rtcp(out, start);
}

void write_sdes_cname(std::vector<std::uint8_t>& out, std::uint32_t ssrc, std::string_view cname) {
  // The item length is a single byte, so a longer name is cut to 255.
  cname = cname.substr(0, 255);
  const std::size_t start = out.size();
  out.push_back(0x81);
  out.push_back(202);
  put16(out, 0);
  put32(out, ssrc);
  out.push_back(1);  // CNAME
  out.push_back(static_cast<std::uint8_t>(cname.size()));
  out.insert(out.end(), cname.begin(), cname.end());
  // The item list ends with at least one zero byte, padded to a word.
  do {
    // A name that already ends on a word boundary still gets four zeros: with two characters the
    // packet is 12 bytes long and grows to 16.
    out.push_back(0);
  } while ((out.size() - start) % 4 != 0);
  finish_rtcp(out, start);
}

namespace {

// Packs numbers into a first number plus a 16-bit mask of those following it. For 100, 101, 103,
// 120 the first pair is 100 with mask 0b101, and 120 is 20 away, so it starts a second pair.
// Ascending input packs best; a number that steps back gives a large unsigned difference and
// simply opens a new pair.
template <class F>
void each_nack_pair(std::span<const std::uint16_t> seqs, F&& f) {
  std::size_t i = 0;
  while (i < seqs.size()) {
    const std::uint16_t pid = seqs[i++];
    std::uint16_t blp = 0;
    while (i < seqs.size()) {
      const auto d = static_cast<std::uint16_t>(seqs[i] - pid);
      if (d == 0) {  // repeated number
        ++i;
        continue;
      }
      if (d > 16) {
        break;
      }
      blp = static_cast<std::uint16_t>(blp | (1u << (d - 1)));
      ++i;
    }
    f(pid, blp);
  }
}

}  // namespace

std::size_t nack_size(std::span<const std::uint16_t> seqs) {
  std::size_t pairs = 0;
  each_nack_pair(seqs, [&](std::uint16_t, std::uint16_t) { ++pairs; });
  // Counting with the same walk that write_nack uses keeps this size equal to what gets written;
  // the 12 bytes are the header and the two SSRCs.
  return 12 + 4 * pairs;
}

void write_nack(std::vector<std::uint8_t>& out, std::uint32_t sender, std::uint32_t media,
                std::span<const std::uint16_t> seqs) {
  const std::size_t start = out.size();
  out.push_back(0x81);  // FMT 1
  out.push_back(205);
  put16(out, 0);
  put32(out, sender);
  put32(out, media);
  each_nack_pair(seqs, [&](std::uint16_t pid, std::uint16_t blp) {
    put16(out, pid);
    put16(out, blp);
  });
  finish_rtcp(out, start);
}

void write_pli(std::vector<std::uint8_t>& out, std::uint32_t sender, std::uint32_t media) {
  const std::size_t start = out.size();
  out.push_back(0x81);  // FMT 1
  out.push_back(206);
  put16(out, 0);
  put32(out, sender);
  put32(out, media);
  finish_rtcp(out, start);
}

}  // namespace transport::rtp
