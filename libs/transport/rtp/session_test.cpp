/*
 * Drives a Session as its owner would, from hand-built packets to polled frames and RTCP, with no
 * socket and no real clock. A Sender numbers and stamps packets, testing::build turns them into
 * bytes, and a Fixture feeds these to on_rtp at a time that each test moves by hand. Results come
 * back through draining helpers, so what one call returns is gone for the next. Losses are made by
 * skipping a sequence number or by leaving a built packet unsent.
 */
#include "transport/rtp/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "transport/rtp/testing/rtp.hpp"

namespace transport::rtp {
namespace {

using namespace std::chrono_literals;
using media_types::codec::VideoCodec;
using testing::Ext;
using testing::Rtp;
using Bytes = std::vector<std::uint8_t>;

// The one-byte extension form packs the id into four bits and reserves 15, so these have to stay
// within 1 to 14 for testing::build to encode them.
constexpr std::uint8_t kMid = 9, kTcc = 4, kCapture = 13, kRid = 10, kRrid = 11;
constexpr std::uint32_t kLocal = 0x5EED;

ExtensionIds ids() {
  ExtensionIds e;
  e.mid = kMid;
  e.transport_cc = kTcc;
  e.abs_capture_time = kCapture;
  e.rid = kRid;
  e.repaired_rid = kRrid;
  return e;
}

// A Chromium-like session: video "0" and audio "1", VP8 96/97 and H.264 102/103.
Config config() {
  Config c;
  // Section's last two fields keep their defaults, so NACK and PLI count as agreed. With no SSRC
  // lines and no FID pairs, a stream is tied to its section by the mid it carries or by a payload
  // type that fits one section.
  c.sections.push_back(Section{"0", false, ids(), {}, {}});
  c.sections.push_back(Section{"1", true, ids(), {}, {}});
  c.video = {VideoPayload{96, 97, VideoCodec::Vp8}, VideoPayload{102, 103, VideoCodec::H264}};
  c.opus_pt = 111;
  c.local_ssrc = kLocal;
  return c;
}

// Makes a NAL unit of `size` bytes, header included, whose body counts up from a start set by the
// seed: nal(0x68, 4, 2) gives 0x68, 63, 64, 65. Neighbouring body bytes differ by one modulo 256,
// so two zeros never stand side by side and no start code can appear inside.
Bytes nal(std::uint8_t header, std::size_t size, std::uint8_t seed) {
  Bytes n{header};
  for (std::size_t i = 1; i < size; ++i) {
    n.push_back(static_cast<std::uint8_t>(seed * 31 + i));
  }
  return n;
}

// One stream's sender: numbers its packets and stamps its extensions.
struct Sender {
  std::uint32_t ssrc = 0x1111;
  std::uint8_t pt = 102;
  std::uint16_t seq = 1000;
  std::uint32_t ts = 5000;
  std::optional<std::string> mid = "0";
  // Borrowed counter for transport-wide numbers, null for none. That numbering can span several
  // senders while seq belongs to one, and the counter must outlive the last call to next().
  std::uint16_t* tcc = nullptr;

  // Moves seq on, wrapping after 65535, but leaves ts alone: packets made in a row belong to the
  // same frame until the caller advances ts. Setting mid to nullopt leaves its extension out.
  Rtp next(Bytes payload, bool marker) {
    Rtp r;
    r.pt = pt;
    r.seq = seq++;
    r.ts = ts;
    r.ssrc = ssrc;
    r.marker = marker;
    r.payload = std::move(payload);
    if (mid) {
      r.ext.push_back(Ext{kMid, testing::text(mid->c_str())});
    }
    if (tcc) {
      r.ext.push_back(Ext{kTcc, testing::u16((*tcc)++)});
    }
    return r;
  }
  // The packets of one H.264 access unit; the timestamp moves on after it.
  std::vector<Rtp> h264_frame(const std::vector<Bytes>& nals, std::size_t mtu = 1200) {
    const auto payloads = testing::packetize_h264(nals, mtu);
    std::vector<Rtp> out;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      // The marker goes on the last payload alone, which signals the end of the access unit.
      out.push_back(next(payloads[i], i + 1 == payloads.size()));
    }
    ts += 3000;
    return out;
  }
};

struct Fixture {
  explicit Fixture(Config c = config()) : session(std::move(c)) {}
  Session session;
  // Time stands still unless a test advances it, so packets sent in a row arrive at the same
  // instant.
  base::Instant now = base::Instant{} + 1000s;

  void send(const Rtp& r) { session.on_rtp(testing::build(r), now); }
  void send(const std::vector<Rtp>& rs) {
    for (const auto& r : rs) {
      send(r);
    }
  }
  std::vector<MediaData> media() {
    std::vector<MediaData> out;
    while (auto m = session.poll_media()) {
      out.push_back(std::move(*m));
    }
    return out;
  }
  // Every RTCP packet due now, each compound checked to start with a receiver report.
  std::vector<testing::RtcpItem> rtcp() {
    std::vector<testing::RtcpItem> all;
    // The limit of 100 turns an endless supply of packets into a failure instead of a hang.
    for (int guard = 0; guard < 100; ++guard) {
      auto c = session.poll_rtcp(now);
      if (!c) {
        return all;
      }
      EXPECT_LE(c->size(), 1200u);
      const auto items = testing::split_rtcp(*c);
      EXPECT_FALSE(items.empty());
      // EXPECT_FALSE does not leave the function, so this return is what keeps items[0] below from
      // reading an empty vector.
      if (items.empty()) {
        return all;
      }
      EXPECT_EQ(items[0].pt, 201) << "a compound starts with a receiver report";
      EXPECT_EQ(testing::rd32(items[0].bytes, 4), kLocal);
      all.insert(all.end(), items.begin(), items.end());
    }
    ADD_FAILURE() << "poll_rtcp never ran dry";
    return all;
  }
  // Drains all due RTCP and keeps just the generic NACKs (type 205, format 1) for one media SSRC.
  // Reports, PLIs and transport feedback met on the way are discarded, so a test that needs those
  // has to call rtcp() itself.
  std::vector<std::uint16_t> nacked(std::uint32_t media_ssrc) {
    std::vector<std::uint16_t> seqs;
    for (const auto& it : rtcp()) {
      if (it.pt != 205 || it.fmt != 1) {
        continue;
      }
      EXPECT_EQ(testing::rd32(it.bytes, 4), kLocal);
      if (testing::rd32(it.bytes, 8) != media_ssrc) {
        continue;
      }
      const auto s = testing::nack_numbers(it);
      seqs.insert(seqs.end(), s.begin(), s.end());
    }
    return seqs;
  }
};

// The low five bits of a header give the NAL type: 7 for the SPS, 8 for the PPS, 5 for the IDR
// slice, and 1 for the slice in delta_frame. At an mtu of 500 the key frame makes 9 packets, two
// whole NALs and 7 fragments, and a delta frame makes 6.
const std::vector<Bytes> kKeyframe = {nal(0x67, 10, 1), nal(0x68, 4, 2), nal(0x65, 3000, 3)};
std::vector<Bytes> delta_frame(std::uint8_t seed) { return {nal(0x41, 2500, seed)}; }

TEST(SessionVideo, AssemblesH264FramesIntoAnnexBAndUnwrapsRtpTime) {
  Fixture f;
  Sender s;
  // Leaves 4096 ticks before the 32-bit wrap: the second frame, at +3000, is still below it, and
  // the third, at +6000, goes out as 1904.
  s.ts = 0xFFFFF000u;
  f.send(s.h264_frame(kKeyframe));
  f.send(s.h264_frame(delta_frame(4)));
  f.send(s.h264_frame(delta_frame(5), 400));
  const auto m = f.media();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(*m[0].data, testing::annex_b(kKeyframe));
  EXPECT_EQ(*m[1].data, testing::annex_b(delta_frame(4)));
  EXPECT_EQ(*m[2].data, testing::annex_b(delta_frame(5)));
  for (const auto& x : m) {
    EXPECT_EQ(x.mid, "0");
    EXPECT_FALSE(x.audio);
    EXPECT_EQ(x.pt, 102);
    EXPECT_TRUE(x.contiguous);
    EXPECT_FALSE(x.capture);
  }
  EXPECT_EQ(m[0].rtp_time, 0xFFFFF000u);
  EXPECT_EQ(m[1].rtp_time, 0xFFFFF000u + 3000u);
  EXPECT_EQ(m[2].rtp_time, 0xFFFFF000ull + 6000u)
      << "the timestamp wrapped; the media time does not";
}

TEST(SessionVideo, AssemblesVp8FramesFromDescriptorPackets) {
  Fixture f;
  Sender s;
  s.pt = 96;
  const Bytes first = {0x90, 0x80, 0x05, 0x9d, 0x01, 0x2a};  // S=1, PID 0, picture id 5
  const Bytes second = {0x80, 0x80, 0x05, 0x10, 0x20};       // continuation
  f.send(s.next(first, false));
  f.send(s.next(second, true));
  s.ts += 3000;
  // No sequence number is missing here, so the break has to be noticed from the descriptor's start
  // bit.
  f.send(s.next(Bytes{0x80, 0x80, 0x06, 0x77}, true));  // no start: the frame's head is missing
  s.ts += 3000;
  f.send(s.next(Bytes{0x10, 0x31}, true));
  const auto m = f.media();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(*m[0].data, (Bytes{0x9d, 0x01, 0x2a, 0x10, 0x20}));
  EXPECT_EQ(m[0].pt, 96);
  EXPECT_TRUE(m[0].contiguous);
  EXPECT_EQ(*m[1].data, Bytes{0x31});
  EXPECT_FALSE(m[1].contiguous) << "a frame was dropped in between";
}

TEST(SessionVideo, ReorderingWithinTheDepthKeepsFramesWhole) {
  Fixture f;
  Sender s;
  std::vector<Rtp> pkts;
  for (int i = 0; i < 4; ++i) {
    auto fr = s.h264_frame(i == 0 ? kKeyframe : delta_frame(static_cast<std::uint8_t>(i)), 500);
    pkts.insert(pkts.end(), fr.begin(), fr.end());
  }
  // Each packet after the first moves back by at most three places.
  std::mt19937 rng(11);
  // Of 27 packets, indices 1 to 24 are shuffled in blocks of four. The block at 13 to 16 straddles
  // the border between the second and third frames, so a packet may arrive before the frame ahead
  // of it is complete. Packet 0 stays first, so nothing older than the opening sequence number
  // turns up.
  for (std::size_t i = 1; i + 3 < pkts.size(); i += 4) {
    std::shuffle(pkts.begin() + i, pkts.begin() + i + 4, rng);
  }
  f.send(pkts);
  const auto m = f.media();
  ASSERT_EQ(m.size(), 4u);
  for (const auto& x : m) {
    EXPECT_TRUE(x.contiguous);
  }
  EXPECT_EQ(*m[0].data, testing::annex_b(kKeyframe));
  EXPECT_EQ(*m[3].data, testing::annex_b(delta_frame(3)));
}

TEST(SessionVideo, LossPastTheDepthDropsTheFrameMarksTheNextAndNacks) {
  Fixture f;
  Sender s;
  f.send(s.h264_frame(kKeyframe, 500));
  auto broken = s.h264_frame(delta_frame(4), 500);
  // The frame has six packets, 1009 to 1014, so the one removed is 1011, with packets of its own
  // frame on both sides.
  ASSERT_GE(broken.size(), 5u);
  const std::uint16_t lost = broken[2].seq;
  broken.erase(broken.begin() + 2);
  f.send(broken);
  EXPECT_EQ(f.nacked(0x1111), std::vector<std::uint16_t>{lost}) << "asked for at once";
  // The gap is waited for until three whole frames stand behind it.
  f.send(s.h264_frame(delta_frame(5), 500));
  f.send(s.h264_frame(delta_frame(6), 500));
  EXPECT_EQ(f.media().size(), 1u) << "two frames behind the gap: still waiting";
  f.send(s.h264_frame(delta_frame(7), 500));
  const auto m = f.media();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(*m[0].data, testing::annex_b(delta_frame(5)));
  EXPECT_FALSE(m[0].contiguous);
  EXPECT_TRUE(m[1].contiguous);
  EXPECT_EQ(*m[2].data, testing::annex_b(delta_frame(7)));
  // NACKs are repeated over time, so the clock has to move for this check to mean anything.
  f.now += 500ms;
  EXPECT_TRUE(f.nacked(0x1111).empty()) << "no NACK for a packet already given up";
}

// At real bitrates a frame spans many packets and the retransmission of a
// lost one arrives after dozens of its successors.
TEST(SessionVideo, ALateRetransmissionStillRepairsItsFrame) {
  Config c = config();
  c.sections[0].fid.push_back({0x1111, 0x2222});
  Fixture f(c);
  Sender s;
  Sender rtx;
  rtx.ssrc = 0x2222;
  rtx.pt = 103;
  // Without a mid on the RTX stream, the FID pair is what links it to the media SSRC.
  rtx.mid = std::nullopt;
  f.send(s.h264_frame(kKeyframe, 500));
  ASSERT_EQ(f.media().size(), 1u);
  auto big = s.h264_frame({nal(0x41, 40000, 9)}, 1000);
  ASSERT_GE(big.size(), 40u);
  // This is 1012 of the 41 packets 1009 to 1049. Two whole frames follow the damaged one, one
  // short of the default depth of three, so it must be held and not given up.
  const Rtp missing = big[3];
  big.erase(big.begin() + 3);
  f.send(big);
  f.send(s.h264_frame(delta_frame(10), 500));
  f.send(s.h264_frame(delta_frame(11), 500));
  EXPECT_EQ(f.nacked(0x1111), std::vector<std::uint16_t>{missing.seq});
  EXPECT_TRUE(f.media().empty()) << "held while the gap is open";
  // An RTX payload is the original sequence number in two bytes, then the original payload.
  Bytes payload = testing::u16(missing.seq);
  payload.insert(payload.end(), missing.payload.begin(), missing.payload.end());
  rtx.ts = missing.ts;
  f.send(rtx.next(payload, missing.marker));
  const auto m = f.media();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(*m[0].data, testing::annex_b({nal(0x41, 40000, 9)}));
  for (const auto& x : m) {
    EXPECT_TRUE(x.contiguous);
  }
  f.send(s.h264_frame(delta_frame(12), 500));
  EXPECT_EQ(f.media().size(), 1u) << "nothing is held once the gap is closed";
}

TEST(SessionVideo, SendsOnlyTheFeedbackTheSenderAgreedTo) {
  for (const bool nack : {true, false}) {
    SCOPED_TRACE(nack ? "nack agreed" : "only nack pli agreed");
    Config c = config();
    c.sections[0].nack = nack;
    c.sections[0].pli = !nack;
    Fixture f(c);
    Sender s;
    f.send(s.next(nal(0x65, 100, 1), false));
    ++s.seq;  // lost
    f.send(s.next(nal(0x41, 100, 2), false));
    EXPECT_EQ(f.nacked(0x1111).size(), nack ? 1u : 0u);
    // The SSRC is known from the packets above, so a false result comes from the missing PLI
    // agreement alone.
    EXPECT_EQ(f.session.request_keyframe("0"), !nack);
  }
}

TEST(SessionVideo, NackIsRepeatedABoundedNumberOfTimes) {
  Fixture f;
  Sender s;
  f.send(s.next(nal(0x65, 100, 1), false));
  ++s.seq;  // lost
  f.send(s.next(nal(0x41, 100, 2), false));
  // Numbers 1000 and 1002 were sent and seq now stands at 1003, so the lost one is 1001.
  const std::uint16_t lost = static_cast<std::uint16_t>(s.seq - 2);
  // A NACK that is due counts as waiting output, so the wake-up time must not lie in the future.
  EXPECT_LE(f.session.next_timeout(), f.now);
  int sent = 0;
  // Each round polls before it steps the clock, so the first request is seen without delay. Ten
  // rounds cover 600 ms, and the exact count of three checks the repeats as well as their limit.
  for (int i = 0; i < 10; ++i) {
    const auto n = f.nacked(0x1111);
    if (!n.empty()) {
      EXPECT_EQ(n, std::vector<std::uint16_t>{lost});
      ++sent;
    }
    f.now += 60ms;
    f.session.handle_timeout(f.now);
  }
  EXPECT_EQ(sent, 3);
}

TEST(SessionVideo, PaddingOnlyPacketsKeepTheNumberingWithoutLoss) {
  Fixture f;
  Sender s;
  f.send(s.h264_frame(kKeyframe));
  // The probes take sequence numbers 1005 to 1010. They bear the timestamp of the delta frame that
  // follows, since h264_frame has already moved ts on, and must not disturb that frame.
  for (int i = 0; i < 6; ++i) {  // bandwidth probes on the media SSRC
    auto p = s.next({}, false);
    p.padding = 200;
    f.send(p);
  }
  f.send(s.h264_frame(delta_frame(2)));
  const auto m = f.media();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(m[1].contiguous);
  EXPECT_TRUE(f.nacked(0x1111).empty());
}

TEST(SessionRtx, RecoversAMissingPacketWhetherPairedByFidOrLearnedFromMid) {
  for (const bool fid : {true, false}) {
    Config c = config();
    if (fid) {
      c.sections[0].fid.push_back({0x1111, 0x2222});
    }
    Fixture f(c);
    Sender s;
    Sender rtx;
    rtx.ssrc = 0x2222;
    rtx.pt = 103;
    rtx.seq = 7;
    // Without a FID pair the RTX stream has to bring its own mid; its payload type, 103, then
    // marks it as the repair for 102.
    rtx.mid = fid ? std::nullopt : std::optional<std::string>("0");
    f.send(s.h264_frame(kKeyframe, 500));
    auto fr = s.h264_frame(delta_frame(6), 500);
    const Rtp missing = fr[0];  // the frame's first packet: its payload type opens the frame
    fr.erase(fr.begin());
    f.send(fr[0]);
    f.send(fr[1]);
    EXPECT_EQ(f.nacked(0x1111), std::vector<std::uint16_t>{missing.seq});
    Bytes payload = testing::u16(missing.seq);
    payload.insert(payload.end(), missing.payload.begin(), missing.payload.end());
    rtx.ts = missing.ts;
    f.send(rtx.next(payload, missing.marker));
    for (std::size_t i = 2; i < fr.size(); ++i) {
      f.send(fr[i]);
    }
    const auto m = f.media();
    ASSERT_EQ(m.size(), 2u) << "fid " << fid;
    EXPECT_EQ(*m[1].data, testing::annex_b(delta_frame(6)));
    EXPECT_TRUE(m[1].contiguous);
    EXPECT_EQ(m[1].pt, 102) << "the original payload type";

    // A duplicate retransmission and RTX padding change nothing.
    f.send(rtx.next(payload, missing.marker));
    auto probe = rtx.next({}, false);
    probe.padding = 100;
    f.send(probe);
    // One byte is too short for the two-byte original sequence number, so no packet can be
    // recovered from it.
    f.send(rtx.next(Bytes{0x01}, false));
    EXPECT_TRUE(f.media().empty());
  }
}

TEST(SessionDemux, LearnsSsrcsFromMidAndKeepsThemWhenMidStops) {
  // Two video sections with the same payload types: only mid tells them apart.
  Config c = config();
  c.sections.push_back(Section{"2", false, ids(), {}, {}});
  Fixture f(c);
  // The unknown stream has no mid and a payload type that both video sections use, so nothing
  // places it and its frames must not come out. Five rounds of the two placed streams give the 10
  // frames expected below.
  Sender a, b, unknown;
  b.ssrc = 0x3333;
  b.mid = "2";
  unknown.ssrc = 0x4444;
  unknown.mid.reset();
  for (int i = 0; i < 5; ++i) {
    if (i == 2) {
      // From the third round on, the sections have to be remembered by SSRC.
      a.mid.reset(), b.mid.reset();
    }
    f.send(a.h264_frame(i == 0 ? kKeyframe : delta_frame(1)));
    f.send(b.h264_frame(i == 0 ? kKeyframe : delta_frame(2)));
    f.send(unknown.h264_frame(kKeyframe));
  }
  const auto m = f.media();
  ASSERT_EQ(m.size(), 10u);
  for (std::size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i].mid, i % 2 == 0 ? "0" : "2") << i;
    EXPECT_TRUE(m[i].contiguous);
  }
  EXPECT_TRUE(f.session.request_keyframe("2"));
  bool pli_for_b = false;
  for (const auto& it : f.rtcp()) {
    // Type 206 with format 1 is a PLI, and its media SSRC stands at byte 8.
    if (it.pt == 206 && it.fmt == 1 && testing::rd32(it.bytes, 8) == 0x3333) {
      pli_for_b = true;
    }
  }
  EXPECT_TRUE(pli_for_b);
}

TEST(SessionDemux, UsesOfferSsrcLinesThenAnUnambiguousPayloadType) {
  Config c = config();
  // Payload type 102 fits both video sections, so without a mid the SSRC lines are what separates
  // them.
  c.sections.push_back(Section{"2", false, ids(), {0x3333}, {}});
  c.sections[0].ssrcs = {0x1111};
  Fixture f(c);
  Sender a, b, opus;
  a.mid.reset();
  b.mid.reset();
  b.ssrc = 0x3333;
  opus.mid.reset();
  opus.ssrc = 0x9999;
  opus.pt = 111;
  f.send(b.h264_frame(kKeyframe));
  f.send(a.h264_frame(kKeyframe));
  f.send(opus.next(Bytes{0xfc, 1, 2}, true));  // one audio section: the payload type decides
  const auto m = f.media();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].mid, "2");
  EXPECT_EQ(m[1].mid, "0");
  EXPECT_EQ(m[2].mid, "1");
  EXPECT_TRUE(m[2].audio);
}

TEST(SessionDemux, ReadsExtensionsWithEachSectionsOwnIds) {
  // Id 3 means capture time in the video section and transport-cc in the audio one.
  Config c;
  ExtensionIds v, a;
  v.mid = a.mid = 1;
  v.abs_capture_time = 3;
  a.transport_cc = 3;
  c.sections = {Section{"v", false, v, {}, {}}, Section{"a", true, a, {}, {}}};
  c.video = {VideoPayload{97, 98, VideoCodec::Vp8}};
  c.opus_pt = 96;
  c.local_ssrc = kLocal;
  Fixture f(c);
  // NTP time has seconds since 1900 in its upper 32 bits and the fraction in the lower; 3913056000
  // - 2208988800 gives the Unix time 1704067200.
  const std::uint64_t ntp = (std::uint64_t{3913056000u} << 32);
  f.send(Rtp{.pt = 97,
             .seq = 1,
             .ssrc = 10,
             .marker = true,
             .payload = {0x10, 0x9d},
             .ext = {Ext{1, testing::text("v")}, Ext{3, testing::u64(ntp)}}});
  f.send(Rtp{.pt = 96,
             .seq = 1,
             .ssrc = 20,
             .marker = true,
             .payload = {0xfc},
             .ext = {Ext{1, testing::text("a")}, Ext{3, testing::u16(77)}}});
  const auto m = f.media();
  ASSERT_EQ(m.size(), 2u);
  ASSERT_TRUE(m[0].capture);
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(m[0].capture->time_since_epoch()).count(),
      3913056000 - 2208988800);
  EXPECT_FALSE(m[1].capture);
  f.now += 100ms;
  int feedbacks = 0;
  for (const auto& it : f.rtcp()) {
    if (it.pt != 205 || it.fmt != 15) {
      continue;
    }
    ++feedbacks;
    // Bytes 12 and 14 hold the base sequence number and the status count. Were the video packet's
    // id 3 read with the audio section's ids, it would add a number of its own here.
    EXPECT_EQ(testing::rd16(it.bytes, 12), 77u);
    EXPECT_EQ(testing::rd16(it.bytes, 14), 1u)
        << "only the audio packet carried a transport-wide number";
  }
  EXPECT_EQ(feedbacks, 1);
}

TEST(SessionAudio, EachOpusPacketIsOneMediaDataAndLossShows) {
  Fixture f;
  Sender s;
  s.ssrc = 0x7777;
  s.pt = 111;
  s.mid = "1";
  for (int i = 0; i < 8; ++i) {
    if (i == 3) {
      // Both counters skip, so the gap looks like a packet that was sent and lost, here 1003 at
      // time 7880, and not like a pause in sending.
      ++s.seq;  // lost
      s.ts += 960;
      continue;
    }
    f.send(s.next(Bytes{0xfc, static_cast<std::uint8_t>(i)}, false));
    s.ts += 960;
  }
  // The clock has not moved: the gap is given up because packets behind it reach the audio depth
  // of two.
  const auto m = f.media();
  ASSERT_EQ(m.size(), 7u);
  for (std::size_t i = 0; i < m.size(); ++i) {
    // k is the loop count a packet was sent with. Past the loss the index lags by one, so m[3] is
    // packet 4, with time 5000 + 3840 = 8840.
    const int k = static_cast<int>(i < 3 ? i : i + 1);
    EXPECT_TRUE(m[i].audio);
    EXPECT_EQ(m[i].mid, "1");
    EXPECT_EQ(m[i].pt, 111);
    EXPECT_EQ(m[i].rtp_time, 5000u + 960u * static_cast<unsigned>(k));
    EXPECT_EQ(*m[i].data, (Bytes{0xfc, static_cast<std::uint8_t>(k)}));
    EXPECT_EQ(m[i].contiguous, i != 3) << i;
  }
  EXPECT_TRUE(f.nacked(0x7777).empty()) << "audio is not NACKed";
}

TEST(SessionCapture, StampsFramesAndCarriesTheLastStampForward) {
  Fixture f;
  Sender s;
  const std::uint64_t unix_s = 1704067200;
  // The low word is a binary fraction of a second, and 0x40000000 is a quarter of 2^32.
  const std::uint64_t ntp = ((unix_s + 2208988800u) << 32) | 0x40000000u;  // .25 s
  auto first = s.h264_frame(kKeyframe);
  first[1].ext.push_back(Ext{kCapture, testing::u64(ntp)});  // stamped on one packet only
  f.send(first);
  f.send(s.h264_frame(delta_frame(1)));  // 3000 ticks later
  // Puts the third frame 546000 ticks, about 6.07 s at 90 kHz, after the stamp.
  s.ts += 90000 * 6;
  f.send(s.h264_frame(delta_frame(2)));  // too far from the stamp
  const auto m = f.media();
  ASSERT_EQ(m.size(), 3u);
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  ASSERT_TRUE(m[0].capture);
  EXPECT_EQ(duration_cast<microseconds>(m[0].capture->time_since_epoch()).count(),
            1704067200250000);
  ASSERT_TRUE(m[1].capture);
  // At 90 kHz, 3000 ticks are 33333.3 microseconds; the tolerance of one leaves the rounding open.
  EXPECT_NEAR(duration_cast<microseconds>(m[1].capture->time_since_epoch()).count(),
              1704067200250000 + 33333, 1);
  EXPECT_FALSE(m[2].capture);
}

TEST(SessionRtcp, ReceiverReportCarriesLossJitterAndSenderReportTiming) {
  Fixture f;
  Sender s;
  const auto start = f.now;
  for (int i = 0; i < 100; ++i) {
    // Loses i = 5, 15 and so on up to 95, ten in all. The first and last packets arrive, so the
    // range 1000 to 1099 gives exactly 100 expected packets.
    if (i % 10 == 5) {
      ++s.seq;
    } else {
      f.send(s.next(nal(0x41, 50, 1), true));
    }
    s.ts += 900;  // 10 ms apart, exactly as sent: no jitter
    f.now += 10ms;
  }
  const std::uint64_t sr_ntp = 0xE93E5A0012345678ull;
  // A sender report without report blocks: the length field counts 32-bit words less one, so 6
  // stands for 28 bytes. The three zero words are the RTP time, packet count and byte count.
  Bytes sr = {0x80, 200, 0, 6};
  testing::be32(sr, 0x1111);
  testing::be64(sr, sr_ntp);
  testing::be32(sr, 0);
  testing::be32(sr, 0);
  testing::be32(sr, 0);
  f.session.on_rtcp(sr, f.now);
  const auto sr_at = f.now;
  EXPECT_LE(f.session.next_timeout(), start + 1s);
  f.now = start + 1500ms;
  f.session.handle_timeout(f.now);
  const auto items = f.rtcp();
  // For type 201 the format field is the number of report blocks. A receiver report may have none,
  // so the type alone would not prove that there is a block to read.
  const auto rr = std::find_if(items.begin(), items.end(),
                               [](const auto& i) { return i.pt == 201 && i.fmt == 1; });
  ASSERT_NE(rr, items.end());
  const auto& b = rr->bytes;
  EXPECT_EQ(testing::rd32(b, 8), 0x1111u);
  // Integer division drops the rest: 2560 / 100 gives 25, in units of 1/256.
  EXPECT_EQ(b[12], 10 * 256 / 100) << "fraction lost";
  EXPECT_EQ(testing::rd32(b, 12) & 0xffffff, 10u) << "cumulative lost";
  EXPECT_EQ(testing::rd32(b, 16), 1099u) << "extended highest sequence number";
  EXPECT_EQ(testing::rd32(b, 20), 0u) << "jitter";
  // LSR is the middle 32 bits of the 64-bit NTP time, here 0x5A001234.
  EXPECT_EQ(testing::rd32(b, 24), static_cast<std::uint32_t>(sr_ntp >> 16)) << "LSR";
  // DLSR counts in units of 1/65536 s. The sender report came 500 ms earlier, so the field should
  // be close to 32768.
  const double dlsr_s = testing::rd32(b, 28) / 65536.0;
  EXPECT_NEAR(dlsr_s, std::chrono::duration<double>(f.now - sr_at).count(), 1.0 / 65536);
  const bool sdes =
      std::any_of(items.begin(), items.end(), [](const auto& i) { return i.pt == 202; });
  EXPECT_TRUE(sdes);

  f.now += 1s;
  f.session.handle_timeout(f.now);
  EXPECT_TRUE(f.rtcp().empty()) << "nothing heard since the last report";
}

TEST(SessionRtcp, KeyframeRequestNeedsAKnownSsrc) {
  Config c = config();
  // 0x6666 is offered too, but the FID pair makes it the RTX stream; a PLI has to name the media
  // stream, 0x5555.
  c.sections.push_back(Section{"2", false, ids(), {0x5555, 0x6666}, {{0x5555, 0x6666}}});
  Fixture f(c);
  EXPECT_FALSE(f.session.request_keyframe("nope"));
  EXPECT_FALSE(f.session.request_keyframe("0")) << "no SSRC known for mid 0 yet";
  EXPECT_TRUE(f.session.request_keyframe("2")) << "the offer named it";
  EXPECT_LE(f.session.next_timeout(), f.now);
  Sender s;
  f.send(s.h264_frame(kKeyframe));
  EXPECT_TRUE(f.session.request_keyframe("0"));
  // A repeated request succeeds but adds no second PLI while the first is still unsent, as the
  // target list shows.
  EXPECT_TRUE(f.session.request_keyframe("0"));
  std::vector<std::uint32_t> targets;
  for (const auto& it : f.rtcp()) {
    if (it.pt != 206) {
      continue;
    }
    EXPECT_EQ(it.fmt, 1);
    EXPECT_EQ(it.bytes.size(), 12u);
    EXPECT_EQ(testing::rd32(it.bytes, 4), kLocal);
    targets.push_back(testing::rd32(it.bytes, 8));
  }
  EXPECT_EQ(targets, (std::vector<std::uint32_t>{0x5555, 0x1111})) << "one PLI per stream";
}

TEST(SessionRtcp, TransportWideFeedbackFollowsArrivalsEveryFiftyMilliseconds) {
  Fixture f;
  std::uint16_t tcc = 40;
  Sender s;
  s.tcc = &tcc;
  // At this mtu the key frame takes 8 packets, numbered 40 to 47. The counter ends at 48, so one
  // feedback packet must cover 48 - 40 = 8 statuses.
  f.send(s.h264_frame(kKeyframe, 600));
  const auto first = f.now;
  EXPECT_EQ(f.session.next_timeout(), first + 50ms);
  auto count_feedback = [&] {
    int n = 0;
    std::size_t statuses = 0;
    for (const auto& it : f.rtcp()) {
      if (it.pt == 205 && it.fmt == 15) {
        ++n;
        statuses += testing::rd16(it.bytes, 14);
        EXPECT_EQ(testing::rd32(it.bytes, 8), 0x1111u);
      }
    }
    return std::pair{n, statuses};
  };
  // Polling before the 50 ms are up must neither send the feedback nor lose it.
  EXPECT_EQ(count_feedback().first, 0);
  f.now += 50ms;
  EXPECT_EQ(count_feedback(), (std::pair<int, std::size_t>{1, tcc - 40u}));
  f.now += 50ms;
  EXPECT_EQ(count_feedback().first, 0) << "nothing new arrived";
  EXPECT_EQ(f.session.next_timeout(), first + 1s) << "only the receiver report is ahead";

  Config off = config();
  off.transport_cc = false;
  Fixture g(off);
  Sender t;
  // These packets carry transport-wide numbers, from 48 on, so the configuration alone has to
  // suppress the feedback.
  t.tcc = &tcc;
  g.send(t.h264_frame(kKeyframe));
  g.now += 100ms;
  for (const auto& it : g.rtcp()) {
    EXPECT_FALSE(it.pt == 205 && it.fmt == 15);
  }
}

TEST(SessionRobustness, ARestartedSequenceIsFollowedAfterConfirmation) {
  Fixture f;
  Sender s;
  s.ssrc = 0x7777;
  s.pt = 111;
  s.mid = "1";
  for (int i = 0; i < 5; ++i) {
    f.send(s.next(Bytes{1}, false));
  }
  // The next number would have been 1005. The packet at 40000 is not delivered, not even later:
  // 40001 confirms the new numbering and is the first to come out, marked as following a break.
  s.seq = 40000;
  f.send(s.next(Bytes{2}, false));  // a jump: held back for confirmation
  EXPECT_EQ(f.media().size(), 5u);
  f.send(s.next(Bytes{3}, false));
  f.send(s.next(Bytes{4}, false));
  const auto m = f.media();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(*m[0].data, Bytes{3});
  EXPECT_FALSE(m[0].contiguous);
  EXPECT_TRUE(m[1].contiguous);
}

TEST(SessionRobustness, QueueIsBoundedWhenNobodyPolls) {
  Fixture f;
  Sender s;
  s.ssrc = 0x7777;
  s.pt = 111;
  s.mid = "1";
  for (int i = 0; i < 1000; ++i) {
    f.send(s.next(Bytes{0xfc, 1}, false));
  }
  const auto m = f.media();
  EXPECT_LT(m.size(), 1000u);
  EXPECT_GT(m.size(), 0u);
  // The gap mark has to outlast the drain, because it belongs to the first packet queued after the
  // dropped ones.
  f.send(s.next(Bytes{0xfc, 2}, false));
  const auto after = f.media();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].contiguous) << "packets were dropped in between";
}

TEST(SessionRobustness, MalformedAndHostileInputNeverCrashes) {
  Config c = config();
  c.sections[0].fid.push_back({0x1111, 0x2222});
  c.sections.push_back(Section{"2", false, ids(), {}, {}});
  Fixture f(c);
  // The fixed seed repeats the same inputs on every run, so a failing round can be reproduced. No
  // output is compared; reaching the end of the loop is the result.
  std::mt19937 rng(5);
  std::uint16_t tcc = 0;
  Sender v;
  v.tcc = &tcc;
  std::vector<Bytes> good;
  for (int i = 0; i < 20; ++i) {
    for (const auto& r :
         v.h264_frame(i % 5 == 0 ? kKeyframe : delta_frame(static_cast<std::uint8_t>(i)), 300)) {
      good.push_back(testing::build(r));
    }
  }
  for (int round = 0; round < 20000; ++round) {
    Bytes b;
    switch (rng() % 4) {
      case 0: {  // random bytes that look like RTP version 2
        b.resize(rng() % 64);
        for (auto& x : b) {
          x = static_cast<std::uint8_t>(rng());
        }
        if (!b.empty()) {
          // Sets the version to 2 and leaves the padding, extension and CSRC-count bits random, so
          // what they claim may not fit the length.
          b[0] = static_cast<std::uint8_t>(0x80 | (b[0] & 0x3f));
        }
        break;
      }
      default: {  // a real packet with a few bytes flipped or cut
        b = good[rng() % good.size()];
        // Flips up to three bits; with none, the packet is a plain replay. Stored packets are not
        // empty, so the remainder by size is defined here, but the cut below can leave zero bytes,
        // hence the size checks after it.
        for (int k = rng() % 4; k > 0; --k) {
          b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        }
        if (rng() % 4 == 0) {
          b.resize(rng() % b.size());
        }
        if (rng() % 3 == 0 && b.size() > 4) {
          // Bytes 2 and 3 are the sequence number, so this makes jumps and late arrivals within a
          // stream.
          b[2] = static_cast<std::uint8_t>(rng()), b[3] = static_cast<std::uint8_t>(rng());
        }
        if (rng() % 5 == 0 && b.size() > 12) {
          const std::uint32_t ssrc = rng();
          // Replacing the first and last bytes of the SSRC brings up streams the session has not
          // met.
          b[8] = static_cast<std::uint8_t>(ssrc >> 24);
          b[11] = static_cast<std::uint8_t>(ssrc);
        }
      }
    }
    if (rng() % 7 == 0) {
      f.session.on_rtcp(b, f.now);
    } else {
      f.session.on_rtp(b, f.now);
    }
    // Steps average about 1.5 ms, so the run spans some 30 s of session time, and reports and
    // other timed work fall due along the way.
    f.now += std::chrono::microseconds(rng() % 3000);
    if (rng() % 16 == 0) {
      f.session.request_keyframe(rng() % 2 ? "0" : "2");
    }
    f.media();
    if (f.session.next_timeout() <= f.now) {
      f.session.handle_timeout(f.now);
      f.rtcp();
    }
  }
}

}  // namespace
}  // namespace transport::rtp
