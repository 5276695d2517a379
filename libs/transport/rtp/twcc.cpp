/*
 * Records when sequence-numbered packets arrive and turns that record into RTCP feedback messages.
 * on_packet widens the 16-bit number to 64 bits and stores the arrival in a ring indexed by it.
 * write_feedback walks the ring from next_report_ to max_seq_, gathers a status per number and a
 * delta per arrival, then lays out header, chunks, deltas and padding. A message may end early,
 * for size or for a delta out of range; next_report_ then marks where the next call resumes, so a
 * caller repeats the call until it returns false.
 */
#include "transport/rtp/twcc.hpp"

#include <algorithm>

#include "transport/rtp/rtcp.hpp"

namespace transport::rtp {

namespace {

constexpr std::int64_t kTickUs = 250;
constexpr std::int64_t kReferenceUs = 64'000;
constexpr std::size_t kHeaderBytes = 20;

// Packet status chunks: run length (T=0) for long runs, otherwise one-bit
// (14 symbols, no large deltas) or two-bit (7 symbols) status vectors.
void write_chunks(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& sym) {
  std::size_t i = 0;
  const std::size_t n = sym.size();
  while (i < n) {
    std::size_t run = 1;
    // The run length field has 13 bits, so a run stops at 8191 and the rest starts another chunk.
    while (i + run < n && sym[i + run] == sym[i] && run < 0x1fff) {
      ++run;
    }
    const std::size_t take14 = std::min<std::size_t>(14, n - i);
    const bool fits_one_bit = std::none_of(sym.begin() + static_cast<std::ptrdiff_t>(i),
                                           sym.begin() + static_cast<std::ptrdiff_t>(i + take14),
                                           [](std::uint8_t s) { return s == 2; });
    // A run is taken when it covers at least as much as a one-bit vector would. Twenty small
    // deltas become (1 << 13) | 20 = 0x2014.
    if (run >= 14 || (run == n - i && run >= 7)) {
      put16(out, static_cast<std::uint16_t>((sym[i] << 13) | run));
      i += run;
    } else if (fits_one_bit) {
      std::uint16_t c = 0x8000;
      for (std::size_t k = 0; k < take14; ++k) {
        // The first symbol lands in bit 13. Unused low bits of the last chunk stay 0; the status
        // count tells the reader where to stop.
        c = static_cast<std::uint16_t>(c | (sym[i + k] << (13 - k)));
      }
      put16(out, c);
      i += take14;
    } else if (run >= 7) {
      put16(out, static_cast<std::uint16_t>((sym[i] << 13) | run));
      i += run;
    } else {
      const std::size_t take = std::min<std::size_t>(7, n - i);
      std::uint16_t c = 0xc000;
      for (std::size_t k = 0; k < take; ++k) {
        // Symbols 2, 1 give 0xc000 | 2 << 12 | 1 << 10 = 0xe400.
        c = static_cast<std::uint16_t>(c | (sym[i + k] << (12 - 2 * k)));
      }
      put16(out, c);
      i += take;
    }
  }
}

}  // namespace

TwccRecorder::TwccRecorder() : ring_(kWindow) {}

void TwccRecorder::on_packet(std::uint16_t seq, base::Instant arrival, std::uint32_t media_ssrc) {
  std::int64_t ext = seq;
  std::int64_t us = 0;
  if (!started_) {
    started_ = true;
    epoch_ = arrival;
    max_seq_ = next_report_ = ext;
  } else {
    us = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(arrival - epoch_).count());
    // The signed 16-bit difference picks the nearest extension: after 65535, number 0 gives +1 and
    // becomes 65536, while 65534 gives -1.
    const auto delta = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(max_seq_)));
    ext = max_seq_ + delta;
    if (ext > max_seq_) {
      if (ext - max_seq_ >= kWindow) {
        next_report_ = ext;  // a jump: nothing before it is worth reporting
      }
      max_seq_ = ext;
    } else if (ext <= max_seq_ - kWindow) {
      // Its slot now belongs to a newer number, which it must not overwrite.
      return;
    }
  }
  Slot& slot = ring_[static_cast<std::size_t>(static_cast<std::uint64_t>(ext) % kWindow)];
  if (slot.seq == ext) {
    return;  // duplicate: the first arrival counts
  }
  slot = Slot{ext, us};
  next_report_ = std::min(next_report_, ext);  // late arrivals are reported again
  media_ssrc_ = media_ssrc;
}

bool TwccRecorder::write_feedback(std::vector<std::uint8_t>& out, std::uint32_t sender,
                                  std::size_t max_bytes) {
  if (!pending()) {
    return false;
  }
  // Older slots have been reused: with max_seq_ at 5000, nothing before 905 is readable.
  const std::int64_t start = std::max(next_report_, max_seq_ - kWindow + 1);
  auto slot_of = [&](std::int64_t s) -> const Slot* {
    const Slot& sl = ring_[static_cast<std::size_t>(static_cast<std::uint64_t>(s) % kWindow)];
    return sl.seq == s ? &sl : nullptr;
  };
  std::int64_t first = start;
  while (first <= max_seq_ && !slot_of(first)) {
    ++first;
  }
  if (first > max_seq_) {
    next_report_ = max_seq_ + 1;
    return false;
  }
  // Rounded down to 64 ms, so the first delta lies between 0 and 256 ticks.
  const std::int64_t reference = slot_of(first)->us / kReferenceUs;
  std::int64_t prev_ticks = reference * (kReferenceUs / kTickUs);

  symbols_.clear();
  deltas_.clear();
  std::size_t delta_bytes = 0;
  for (std::int64_t s = start; s <= max_seq_ && symbols_.size() < 0xffff; ++s) {
    std::uint8_t sym = 0;
    std::int64_t d = 0;
    std::int64_t ticks = 0;
    if (const Slot* sl = slot_of(s)) {
      // Rounding the absolute time, not each difference, keeps errors from adding up.
      ticks = (sl->us + kTickUs / 2) / kTickUs;
      d = ticks - prev_ticks;
      if (d < -32768 || d > 32767) {
        break;  // the next message starts here
      }
      // The symbol doubles as the delta's size in bytes, which the sums below rely on.
      sym = (d >= 0 && d <= 255) ? 1 : 2;
    }
    const std::size_t count = symbols_.size() + 1;
    // Worst case: a chunk other than the last covers at least 7 statuses, and padding adds at most
    // 3 bytes.
    const std::size_t bound = kHeaderBytes + 2 * ((count + 6) / 7) + delta_bytes + sym + 3;
    if (bound > max_bytes) {
      break;
    }
    symbols_.push_back(sym);
    if (sym != 0) {
      deltas_.push_back(static_cast<std::int32_t>(d));
      delta_bytes += sym;
      prev_ticks = ticks;
    }
  }
  if (symbols_.empty()) {
    return false;
  }

  const std::size_t begin = out.size();
  out.push_back(0x80 | 15);
  out.push_back(205);
  put16(out, 0);
  put32(out, sender);
  put32(out, media_ssrc_);
  put16(out, static_cast<std::uint16_t>(start));
  put16(out, static_cast<std::uint16_t>(symbols_.size()));
  const auto ref24 = static_cast<std::uint32_t>(reference) & 0xffffff;
  put32(out, (ref24 << 8) | feedback_count_++);
  write_chunks(out, symbols_);
  for (const std::int32_t d : deltas_) {
    if (d >= 0 && d <= 255) {
      out.push_back(static_cast<std::uint8_t>(d));
    } else {
      put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(d)));
    }
  }
  const std::size_t pad = (4 - (out.size() - begin) % 4) % 4;
  if (pad != 0) {  // RTCP padding: zeros, then the count, with the P bit set
    out[begin] |= 0x20;
    out.insert(out.end(), pad - 1, 0);
    out.push_back(static_cast<std::uint8_t>(pad));
  }
  finish_rtcp(out, begin);
  next_report_ = start + static_cast<std::int64_t>(symbols_.size());
  return true;
}

}  // namespace transport::rtp
