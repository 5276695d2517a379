// Receive path of a 1080p-like H.264 stream: SRTP unprotect, then the media
// session (demultiplexing, holdback, frame assembly, depacketising) and
// polling the frames out. Packets are recorded once, protected by libsrtp2,
// and replayed; the target is at most 3 µs per 1,200-byte packet.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "transport/rtp/session.hpp"

namespace {

using transport::rtp::Config;
using transport::rtp::ExtensionIds;
using transport::rtp::Section;
using transport::rtp::Session;
using transport::rtp::VideoPayload;

constexpr std::size_t kFrames = 60;
constexpr std::size_t kPacketsPerFrame = 100;
constexpr std::size_t kPacketSize = 1200;
constexpr std::uint32_t kSsrc = 0x1234abcd;
constexpr std::uint8_t kMidId = 9, kTccId = 4;

enum class Profile { None, AesCm80, AesGcm128 };

void put16(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  put16(o, v >> 16);
  put16(o, v & 0xffff);
}

// One RTP packet of an FU-A fragmented slice, kPacketSize bytes long.
std::vector<std::uint8_t> make_packet(std::uint16_t seq, std::uint32_t ts, bool first, bool last, bool with_mid,
                                      std::uint16_t tcc, std::uint8_t nal_header, std::mt19937& rng) {
  std::vector<std::uint8_t> p;
  p.push_back(0x90);
  p.push_back(static_cast<std::uint8_t>((last ? 0x80 : 0) | 102));
  put16(p, seq);
  put32(p, ts);
  put32(p, kSsrc);
  std::vector<std::uint8_t> ext;
  ext.push_back(static_cast<std::uint8_t>((kTccId << 4) | 1));
  put16(ext, tcc);
  if (with_mid) {
    ext.push_back(static_cast<std::uint8_t>(kMidId << 4));
    ext.push_back('0');
  }
  while (ext.size() % 4) ext.push_back(0);
  put16(p, 0xBEDE);
  put16(p, static_cast<std::uint32_t>(ext.size() / 4));
  p.insert(p.end(), ext.begin(), ext.end());
  p.push_back(static_cast<std::uint8_t>((nal_header & 0xe0) | 28));
  p.push_back(static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (nal_header & 0x1f)));
  while (p.size() < kPacketSize) p.push_back(static_cast<std::uint8_t>(rng()));
  return p;
}

std::vector<std::uint8_t> key_for(Profile profile) {
  std::vector<std::uint8_t> key(profile == Profile::AesGcm128 ? 28 : 30);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 7);
  return key;
}

srtp_t make_srtp(Profile profile, srtp_ssrc_type_t direction, std::vector<std::uint8_t>& key) {
  static const bool ready = [] {
    if (srtp_init() != srtp_err_status_ok) throw std::runtime_error("srtp_init failed");
    return true;
  }();
  (void)ready;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (profile == Profile::AesGcm128) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  }
  policy.ssrc.type = direction;
  policy.key = key.data();
  policy.window_size = 1024;
  srtp_t ctx = nullptr;
  if (srtp_create(&ctx, &policy) != srtp_err_status_ok) throw std::runtime_error("srtp_create failed");
  return ctx;
}

// The stream as it would arrive: every packet already protected.
const std::vector<std::vector<std::uint8_t>>& recorded(Profile profile) {
  static std::vector<std::vector<std::uint8_t>> cache[3];
  auto& out = cache[static_cast<int>(profile)];
  if (!out.empty()) return out;
  std::mt19937 rng(42);
  auto key = key_for(profile);
  srtp_t tx = profile == Profile::None ? nullptr : make_srtp(profile, ssrc_any_outbound, key);
  std::uint16_t seq = 100;
  std::uint16_t tcc = 1;
  for (std::size_t f = 0; f < kFrames; ++f) {
    const std::uint8_t nal = f % 30 == 0 ? 0x65 : 0x41;
    for (std::size_t i = 0; i < kPacketsPerFrame; ++i) {
      auto p = make_packet(seq++, static_cast<std::uint32_t>(f * 3000), i == 0, i + 1 == kPacketsPerFrame, f == 0,
                           tcc++, nal, rng);
      if (tx) {
        int len = static_cast<int>(p.size());
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        if (srtp_protect(tx, p.data(), &len) != srtp_err_status_ok) throw std::runtime_error("srtp_protect failed");
        p.resize(static_cast<std::size_t>(len));
      }
      out.push_back(std::move(p));
    }
  }
  if (tx) srtp_dealloc(tx);
  return out;
}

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
    state.PauseTiming();
    auto key = key_for(profile);
    srtp_t rx = profile == Profile::None ? nullptr : make_srtp(profile, ssrc_any_inbound, key);
    Session session(config());
    base::Instant now = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& p = packets[i];
      std::memcpy(buf.data(), p.data(), p.size());
      int len = static_cast<int>(p.size());
      if (rx && srtp_unprotect(rx, buf.data(), &len) != srtp_err_status_ok) {
        state.SkipWithError("srtp_unprotect failed");
        break;
      }
      now += std::chrono::microseconds(330);
      session.on_rtp(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(len)), now);
      while (auto m = session.poll_media()) {
        benchmark::DoNotOptimize(m->data->data());
        ++frames;
      }
      if (session.next_timeout() <= now) {
        session.handle_timeout(now);
        while (auto r = session.poll_rtcp(now)) benchmark::DoNotOptimize(r->data());
      }
    }
    state.PauseTiming();
    if (rx) srtp_dealloc(rx);
    state.ResumeTiming();
  }
  if (frames != kFrames * static_cast<std::size_t>(state.iterations())) state.SkipWithError("frames went missing");
  state.SetItemsProcessed(static_cast<std::int64_t>(packets.size()) * state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(packets.size() * kPacketSize) * state.iterations());
  state.counters["per_packet"] = benchmark::Counter(static_cast<double>(packets.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

BENCHMARK(BM_ReceiveH264)
    ->ArgName("srtp")
    ->Arg(static_cast<int>(Profile::None))
    ->Arg(static_cast<int>(Profile::AesCm80))
    ->Arg(static_cast<int>(Profile::AesGcm128))
    ->Unit(benchmark::kMillisecond);

}  // namespace
