// Receive path of a 1080p-like H.264 stream: SRTP unprotect, then the media
// session (demultiplexing, holdback, frame assembly, depacketising) and
// polling the frames out. Packets are recorded once, protected by the same
// transport::rtc::Srtp the receiver uses (AES-CM ours, AES-GCM libsrtp2), and
// replayed; the target is at most 3 µs per 1,200-byte packet. A second
// benchmark reports the latency that loss repair adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "transport/rtc/srtp.hpp"
#include "transport/rtp/session.hpp"

namespace {

using transport::rtp::Config;
using transport::rtp::ExtensionIds;
using transport::rtp::Section;
using transport::rtp::Session;
using transport::rtp::VideoPayload;

// One replay is 60 * 100 = 6,000 packets, so sequence numbers starting at 100 end at 6,099 and
// never wrap.
constexpr std::size_t kFrames = 60;
constexpr std::size_t kPacketsPerFrame = 100;
constexpr std::size_t kPacketSize = 1200;
constexpr std::uint32_t kSsrc = 0x1234abcd;
// Both ids must fit the four-bit id field of a one-byte header extension, and config() has to
// announce the same values that make_packet() writes.
constexpr std::uint8_t kMidId = 9, kTccId = 4;

// The values double as benchmark arguments and as indexes into the three-element cache in
// recorded(), so a new enumerator needs a larger array there.
enum class Profile { None, AesCm80, AesGcm128 };

// Appends in network byte order and drops everything above the low 16 bits, which put32() relies
// on for its second half.
void put16(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  put16(o, v >> 16);
  put16(o, v & 0xffff);
}

// One RTP packet of an FU-A fragmented slice, kPacketSize bytes long.
std::vector<std::uint8_t> make_packet(std::uint16_t seq, std::uint32_t ts, bool first, bool last,
                                      bool with_mid, std::uint16_t tcc, std::uint8_t nal_header,
                                      std::mt19937& rng) {
  std::vector<std::uint8_t> p;
  // 0x90 is RTP version 2 with the extension bit set and no contributing sources, so the extension
  // starts right after 12 bytes.
  p.push_back(0x90);
  p.push_back(static_cast<std::uint8_t>((last ? 0x80 : 0) | 102));
  put16(p, seq);
  put32(p, ts);
  put32(p, kSsrc);
  std::vector<std::uint8_t> ext;
  // The low nibble holds the data length minus one: 4 << 4 | 1 is 0x41 and announces two bytes.
  // The mid below has a single byte, so its nibble stays 0.
  ext.push_back(static_cast<std::uint8_t>((kTccId << 4) | 1));
  put16(ext, tcc);
  if (with_mid) {
    ext.push_back(static_cast<std::uint8_t>(kMidId << 4));
    ext.push_back('0');
  }
  // The extension's length field counts 32-bit words. Without a mid, 3 bytes are padded to 4 (one
  // word); with it, 5 bytes are padded to 8 (two words).
  while (ext.size() % 4) {
    ext.push_back(0);
  }
  put16(p, 0xBEDE);
  put16(p, static_cast<std::uint32_t>(ext.size() / 4));
  p.insert(p.end(), ext.begin(), ext.end());
  // The original NAL header is split over two bytes: its top three bits go here beside type 28,
  // its type goes into the next byte. For 0x65 this gives 0x7c, then 0x85 on the first fragment,
  // 0x05 in the middle and 0x45 on the last.
  p.push_back(static_cast<std::uint8_t>((nal_header & 0xe0) | 28));
  p.push_back(
      static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (nal_header & 0x1f)));
  while (p.size() < kPacketSize) {
    p.push_back(static_cast<std::uint8_t>(rng()));
  }
  return p;
}

// Key and salt lie together in one buffer: 16 + 12 bytes for GCM, 16 + 14 for counter mode. The
// bytes are computed, not random, so sender and receiver get matching keys from separate calls.
transport::rtc::SrtpKeys keys_for(Profile profile) {
  const std::size_t length = profile == Profile::AesGcm128 ? 28 : 30;
  transport::rtc::SrtpKeys keys{
      profile == Profile::AesGcm128 ? transport::rtc::SrtpProfile::AeadAes128Gcm
                                    : transport::rtc::SrtpProfile::Aes128CmSha1_80,
      std::vector<std::uint8_t>(length), std::vector<std::uint8_t>(length)};
  for (std::size_t i = 0; i < length; ++i) {
    keys.client[i] = static_cast<std::uint8_t>(i * 13 + 7);
    keys.server[i] = static_cast<std::uint8_t>(i * 5 + 1);
  }
  return keys;
}

// A null result stands for plain RTP, and callers test the pointer to skip the SRTP step. A failed
// setup throws, so it can't be mistaken for that case.
std::unique_ptr<transport::rtc::Srtp> make_srtp(Profile profile, bool receiving) {
  if (profile == Profile::None) {
    return nullptr;
  }
  auto s = transport::rtc::Srtp::create(keys_for(profile), receiving);
  if (!s) {
    throw std::runtime_error(s.error().text());
  }
  return std::move(*s);
}

// The stream as it would arrive: every packet already protected.
const std::vector<std::vector<std::uint8_t>>& recorded(Profile profile) {
  // Filled on the first call for a profile and kept until the program exits, so the returned
  // reference stays valid and recording never falls into a timed loop.
  static std::vector<std::vector<std::uint8_t>> cache[3];
  auto& out = cache[static_cast<int>(profile)];
  if (!out.empty()) {
    return out;
  }
  // The fixed seed gives all three profiles the same plaintext, which keeps their timings
  // comparable.
  std::mt19937 rng(42);
  auto tx = make_srtp(profile, false);
  std::uint16_t seq = 100;
  std::uint16_t tcc = 1;
  for (std::size_t f = 0; f < kFrames; ++f) {
    // Frames 0 and 30 are IDR slices (type 5), the others non-IDR (type 1).
    const std::uint8_t nal = f % 30 == 0 ? 0x65 : 0x41;
    for (std::size_t i = 0; i < kPacketsPerFrame; ++i) {
      // A timestamp step of 3,000 is 1/30 s on the 90 kHz video clock. The mid is sent with frame
      // 0 alone.
      auto p = make_packet(seq++, static_cast<std::uint32_t>(f * 3000), i == 0,
                           i + 1 == kPacketsPerFrame, f == 0, tcc++, nal, rng);
      if (tx) {
        auto sealed = tx->protect_rtp(p);
        if (!sealed) {
          throw std::runtime_error("protect_rtp failed");
        }
        p = std::move(*sealed);
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Has to agree with make_packet() and rtx_of(): mid "0", payload type 102 for the media and 103
// for its retransmissions.
Config config() {
  ExtensionIds ids;
  ids.mid = kMidId;
  ids.transport_cc = kTccId;
  Config c;
  c.sections.push_back(Section{"0", false, ids, {}, {}});
  c.video = {VideoPayload{102, 103, media_types::codec::VideoCodec::H264}};
  c.local_ssrc = 1;
  return c;
}

void BM_ReceiveH264(benchmark::State& state) {
  const auto profile = static_cast<Profile>(state.range(0));
  const auto& packets = recorded(profile);
  std::vector<std::uint8_t> buf(2048);
  std::size_t frames = 0;
  for (auto _ : state) {
    // The same sequence numbers come round again in the next iteration, and SRTP replay protection
    // would refuse them, so a fresh receiver and session are set up with the timer stopped.
    state.PauseTiming();
    auto rx = make_srtp(profile, true);
    Session session(config());
    base::Instant now = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& p = packets[i];
      // Unprotecting works in place, so the recording is copied first to stay protected for the
      // next iteration. The copy is part of the measured time.
      std::memcpy(buf.data(), p.data(), p.size());
      std::size_t len = p.size();
      if (rx) {
        auto n = rx->unprotect_rtp(std::span<std::uint8_t>(buf.data(), p.size()));
        if (!n) {
          state.SkipWithError("unprotect_rtp failed");
          break;
        }
        len = *n;
      }
      // The clock is simulated: 100 packets at 330 µs make 33 ms a frame, about 30 frames a
      // second, without any waiting.
      now += std::chrono::microseconds(330);
      session.on_rtp(std::span<const std::uint8_t>(buf.data(), len), now);
      while (auto m = session.poll_media()) {
        benchmark::DoNotOptimize(m->data->data());
        ++frames;
      }
      if (session.next_timeout() <= now) {
        session.handle_timeout(now);
        while (auto r = session.poll_rtcp(now)) {
          benchmark::DoNotOptimize(r->data());
        }
      }
    }
    // Destroying the SRTP receiver isn't measured. The session is a local of the loop body and
    // goes away after timing resumes.
    state.PauseTiming();
    rx.reset();
    state.ResumeTiming();
  }
  // Losing or duplicating frames would make the timing meaningless, so any total other than 60 per
  // iteration is reported as an error.
  if (frames != kFrames * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("frames went missing");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets.size()) * state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(packets.size() * kPacketSize) *
                          state.iterations());
  // The rate is packets per second over all iterations, and inverting it gives seconds per packet:
  // an 18 ms iteration of 6,000 packets shows as 3 µs.
  state.counters["per_packet"] = benchmark::Counter(
      static_cast<double>(packets.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ReceiveH264)
    ->ArgName("srtp")
    ->Arg(static_cast<int>(Profile::None))
    ->Arg(static_cast<int>(Profile::AesCm80))
    ->Arg(static_cast<int>(Profile::AesGcm128))
    ->Unit(benchmark::kMillisecond);

// Loss repair at 2 Mbit/s: 30 frames a second of about 8 KB (a keyframe of
// eight times that every two seconds), each frame's packets paced over 5 ms,
// one packet in `one_in` lost and its retransmission arriving 2 ms after the
// packet that revealed the gap. Reports how much later than its last packet a
// frame comes out while a gap is open, and how many frames were given up.
constexpr std::uint32_t kRtxSsrc = 0x5678;
// At 30 frames a second this is 20 seconds of stream.
constexpr std::size_t kLossFrames = 600;

// `at` counts from the start of the stream. For a retransmission, `frame` is that of the packet
// that revealed the gap, which can be later than the lost packet's own.
struct Timed {
  base::Duration at;
  std::vector<std::uint8_t> bytes;
  std::size_t frame;
};

// Rebuilds a packet as a retransmission with its own SSRC, payload type and sequence numbers. The
// header extension is left out, and the original sequence number goes in front of the payload.
std::vector<std::uint8_t> rtx_of(const std::vector<std::uint8_t>& p, std::uint16_t seq) {
  std::size_t header = 12 + 4 * (p[0] & 0x0f);
  if (p[0] & 0x10) {
    // The extension length is in words after a four-byte prefix: one word gives 12 + 4 + 4 = 20
    // bytes to skip.
    header += 4 + 4 * ((std::size_t(p[header + 2]) << 8) | p[header + 3]);
  }
  std::vector<std::uint8_t> r;
  r.push_back(0x80);
  r.push_back(static_cast<std::uint8_t>((p[1] & 0x80) | 103));
  put16(r, seq);
  r.insert(r.end(), p.begin() + 4, p.begin() + 8);  // the same timestamp
  put32(r, kRtxSsrc);
  r.insert(r.end(), p.begin() + 2, p.begin() + 4);  // the original number
  r.insert(r.end(), p.begin() + static_cast<std::ptrdiff_t>(header), p.end());
  return r;
}

// Arrivals in time order, the retransmissions of lost packets included.
std::vector<Timed> lossy_stream(int one_in) {
  std::mt19937 rng(42);
  std::vector<Timed> out;
  std::vector<std::pair<base::Duration, std::vector<std::uint8_t>>> lost;
  std::uint16_t seq = 100, rtx_seq = 1, tcc = 1;
  for (std::size_t f = 0; f < kLossFrames; ++f) {
    const bool key = f % 60 == 0;
    const std::size_t packets = key ? 56 : 7;
    const auto start = std::chrono::microseconds(33333 * static_cast<std::int64_t>(f));
    for (std::size_t i = 0; i < packets; ++i) {
      // With 7 packets the second leaves 714 µs after the frame starts and the last 4,285 µs
      // after.
      const auto at = start + std::chrono::microseconds(5000 * static_cast<std::int64_t>(i) /
                                                        static_cast<std::int64_t>(packets));
      auto p = make_packet(seq++, static_cast<std::uint32_t>(f * 3000), i == 0, i + 1 == packets,
                           f == 0, tcc++, key ? 0x65 : 0x41, rng);
      // Frame 0 is never lossy, as its packets are the ones with the mid. A lost packet has
      // already used up its sequence number, which creates the gap.
      if (f > 0 && std::uniform_int_distribution<int>(1, one_in)(rng) == 1) {
        lost.emplace_back(at, std::move(p));
        continue;
      }
      // The first packet after a loss reveals it; the repair follows 2 ms later.
      for (auto& [when, bytes] : lost) {
        out.push_back(Timed{at + std::chrono::milliseconds(2), rtx_of(bytes, rtx_seq++), f});
      }
      lost.clear();
      out.push_back(Timed{at, std::move(p), f});
    }
  }
  // Repairs were appended ahead of packets that arrive before them: one revealed at 714 µs is due
  // at 2,714 µs, after the packets at 1,428 and 2,142 µs.
  std::stable_sort(out.begin(), out.end(),
                   [](const Timed& a, const Timed& b) { return a.at < b.at; });
  return out;
}

void BM_LossRepairLatency(benchmark::State& state) {
  const auto stream = lossy_stream(static_cast<int>(state.range(0)));
  Config c = config();
  // Ties the retransmission SSRC to the media SSRC it repairs.
  c.sections[0].fid.push_back({kSsrc, kRtxSsrc});
  double delayed = 0, added_sum = 0, added_max = 0, shown = 0, broken = 0;
  for (auto _ : state) {
    Session session(c);
    const base::Instant t0 = std::chrono::steady_clock::now();
    std::vector<base::Duration> complete(kLossFrames);  // last original packet of each frame
    // Reset in each iteration, so the counters describe the last run and aren't summed over runs.
    delayed = added_sum = added_max = shown = broken = 0;
    for (const auto& p : stream) {
      const base::Instant now = t0 + p.at;
      // Retransmissions are left out here; counting them would move the reference time and hide
      // the delay being measured.
      if ((p.bytes[1] & 0x7f) != 103) {
        complete[p.frame] = std::max(complete[p.frame], p.at);
      }
      session.on_rtp(p.bytes, now);
      while (auto m = session.poll_media()) {
        // Undoes the f * 3000 timestamp from lossy_stream().
        const auto frame = static_cast<std::size_t>(m->rtp_time / 3000);
        // Zero when the frame's own last packet releases it. If the sixth of 7 packets is lost,
        // the seventh reveals it at 4,285 µs and the repair comes at 6,285 µs, adding 2 ms.
        const double added =
            std::chrono::duration<double, std::milli>(p.at - complete[frame]).count();
        ++shown;
        broken += m->contiguous ? 0 : 1;
        if (added > 0) {
          ++delayed;
          added_sum += added;
          added_max = std::max(added_max, added);
        }
      }
      // Feedback is drained and dropped, since the repairs are already scheduled in the stream and
      // don't answer it.
      while (auto r = session.poll_rtcp(now)) {
        benchmark::DoNotOptimize(r->data());
      }
    }
  }
  state.counters["frames_shown_pct"] = 100 * shown / kLossFrames;
  state.counters["frames_after_a_gap"] = broken;
  state.counters["frames_delayed"] = delayed;
  state.counters["added_ms_mean"] = delayed > 0 ? added_sum / delayed : 0;
  state.counters["added_ms_max"] = added_max;
}

BENCHMARK(BM_LossRepairLatency)
    ->ArgName("one_in")
    ->Arg(40)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace
