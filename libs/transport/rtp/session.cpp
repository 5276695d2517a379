/*
 * Turns plain RTP into whole media units and produces the RTCP that goes back to the sender. An
 * incoming packet is matched to a Stream, stripped of its RTX wrapping if it has one, counted for
 * loss and NACK, and put in order by the holdback. What the holdback lets go is assembled into
 * frames or passed on as audio, then queued until the caller polls. The caller supplies the time
 * and does the sending: poll_rtcp gathers reports and feedback into one compound, and next_timeout
 * says when to ask again.
 */
#include "transport/rtp/session.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "transport/rtp/depacketizer.hpp"
#include "transport/rtp/holdback.hpp"
#include "transport/rtp/receive_stats.hpp"
#include "transport/rtp/rtcp.hpp"
#include "transport/rtp/twcc.hpp"

namespace transport::rtp {

namespace {

using media_types::codec::VideoCodec;
using namespace std::chrono_literals;

// A sender can change its SSRC at will, so the stream and mapping lists are bounded. When full,
// the stream heard longest ago or the oldest mapping makes room.
constexpr std::size_t kMaxStreams = 16;
constexpr std::size_t kMaxRtxMappings = 16;
constexpr std::size_t kMaxPli = 16;
constexpr std::size_t kMaxQueued = 256;
constexpr std::size_t kMaxQueuedBytes = 64u << 20;
constexpr std::size_t kMaxFrameBytes = 8u << 20;
// Upper bound for one compound. poll_rtcp sets the report and SDES aside first; NACK, PLI and
// transport feedback share what remains.
constexpr std::size_t kMaxRtcpBytes = 1200;
constexpr base::Duration kReportInterval = 1s;
constexpr base::Duration kFeedbackInterval = 50ms;
// Capture times are carried forward from the last stamped packet only this far.
constexpr std::int64_t kInterpolationSeconds = 5;
// RFC 3550 A.1: a jump this far from the highest number is taken as a restart
// only when the next packet confirms it.
constexpr std::int64_t kMaxDropout = 3000;
// The limit in the other direction: a packet up to this far behind the highest number counts as
// reordered, one further back as a possible restart.
constexpr std::int64_t kMaxMisorder = 1000;
constexpr std::uint32_t kVideoClock = 90000;
constexpr std::uint32_t kAudioClock = 48000;

std::string_view as_text(std::span<const std::uint8_t> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

// Receive state of one media SSRC. A separate RTX SSRC gets no Stream of its own; its packets are
// fed into the stream they repair.
struct Stream {
  Stream(std::uint32_t ssrc_, std::size_t section_, bool audio_, std::size_t depth)
      : ssrc(ssrc_),
        section(section_),
        audio(audio_),
        clock(audio_ ? kAudioClock : kVideoClock),
        holdback(depth, audio_ ? Holdback::Unit::Packets : Holdback::Unit::Frames) {}

  std::uint32_t ssrc;
  std::size_t section;
  bool audio;
  std::uint32_t clock;
  std::string rid;
  base::Instant last_arrival{};
  bool heard = false;  // packets since the last receiver report

  ReceiveStats stats;
  Holdback holdback;
  NackList nacks;
  // The number that would confirm a restart, one past the packet that last jumped out of range.
  // Cleared when a packet passes the range check.
  std::optional<std::uint16_t> probation;

  // Release side.
  bool lost = false;  // something was lost since the last delivered media
  bool ts_started = false;
  std::int64_t ts_last = 0;
  std::optional<std::pair<std::int64_t, std::uint64_t>> capture_anchor;  // (rtp time, NTP)

  // Video frame being assembled.
  bool frame_open = false;
  // A broken frame stays open until its marker, a gap or a new timestamp, so the rest of its
  // packets are swallowed instead of being taken for a new frame.
  bool frame_broken = false;
  // Set by a Head packet. A Continuation before that means the beginning of the frame was lost.
  bool frame_started = false;
  std::uint32_t frame_ts = 0;
  std::uint8_t frame_pt = 0;
  VideoCodec frame_codec;
  std::optional<std::uint64_t> frame_ntp;
  std::vector<std::uint8_t> frame;
  std::size_t last_frame_size = 0;
  H264Depacketizer h264;

  // Last sender report.
  std::optional<std::uint32_t> sr_ntp_middle;
  base::Instant sr_arrival{};
};

struct Session::Impl {
  explicit Impl(Config c) : cfg(std::move(c)) {
    cname = fmt::format("mv{:08x}", cfg.local_ssrc);
    // The transport-wide id for packets not yet tied to a section, when all
    // sections agree on it.
    std::optional<std::uint8_t> tcc;
    // Ids 3 and 3 give 3; ids 3 and 5 leave common_ids without one, because the number could then
    // mean different things in different sections. Sections without the extension have no say.
    bool agree = true;
    for (const auto& s : cfg.sections) {
      if (!s.ext.transport_cc) {
        continue;
      }
      if (tcc && *tcc != *s.ext.transport_cc) {
        agree = false;
      }
      tcc = s.ext.transport_cc;
    }
    if (agree) {
      common_ids.transport_cc = tcc;
    }
  }

  Config cfg;
  std::string cname;
  ExtensionIds common_ids;
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rtx_map;  // rtx ssrc -> media ssrc
  // One-entry cache for find_stream. It points at a Stream owned by `streams`, so it survives
  // growth of that vector but must be reset when a stream is erased.
  Stream* last_hit = nullptr;
  std::deque<MediaData> queue;
  // Sum of the data sizes in `queue`: deliver adds, Session::poll_media subtracts. Code that
  // touches the queue must keep the two in step.
  std::size_t queued_bytes = 0;
  TwccRecorder twcc;
  std::vector<std::uint32_t> pli;
  bool started = false;
  base::Instant epoch{};
  base::Instant last_now{};
  std::optional<base::Instant> report_due;
  // Set by advance and cleared by poll_rtcp, so handle_timeout can note that a report is due
  // without writing it.
  bool report_pending = false;
  std::optional<base::Instant> feedback_due;
  std::vector<std::uint8_t> body;  // scratch
  std::vector<std::int64_t> nack_scratch;
  std::vector<std::uint16_t> nack_seqs;
  std::vector<ReportBlock> blocks;

  // --- lookups -------------------------------------------------------------

  Stream* find_stream(std::uint32_t ssrc) {
    if (last_hit && last_hit->ssrc == ssrc) {
      return last_hit;
    }
    for (auto& s : streams) {
      if (s->ssrc == ssrc) {
        return last_hit = s.get();
      }
    }
    return nullptr;
  }

  std::optional<std::uint32_t> rtx_media(std::uint32_t rtx_ssrc) const {
    for (const auto& [rtx, media] : rtx_map) {
      if (rtx == rtx_ssrc) {
        return media;
      }
    }
    return std::nullopt;
  }

  const VideoPayload* video_payload(std::uint8_t pt) const {
    for (const auto& v : cfg.video) {
      if (v.pt == pt) {
        return &v;
      }
    }
    return nullptr;
  }

  // The payload type an RTX payload type repairs.
  std::optional<std::uint8_t> rtx_apt(std::uint8_t pt) const {
    for (const auto& v : cfg.video) {
      if (v.rtx_pt && *v.rtx_pt == pt) {
        return v.pt;
      }
    }
    return std::nullopt;
  }

  bool pt_allowed(bool audio, std::uint8_t pt) const {
    return audio ? pt == cfg.opus_pt : video_payload(pt) != nullptr;
  }

  // The m-section of a packet from an SSRC not seen before: the mid extension,
  // then the offer's SSRC lines, then a payload type only one section can have.
  std::optional<std::size_t> classify(const RtpHeader& h) const {
    for (std::size_t i = 0; i < cfg.sections.size(); ++i) {
      const auto& s = cfg.sections[i];
      if (!s.ext.mid) {
        continue;
      }
      const auto v = find_extension(h, *s.ext.mid);
      if (v && as_text(*v) == s.mid) {
        return i;
      }
    }
    for (std::size_t i = 0; i < cfg.sections.size(); ++i) {
      const auto& s = cfg.sections[i];
      if (std::find(s.ssrcs.begin(), s.ssrcs.end(), h.ssrc) != s.ssrcs.end()) {
        return i;
      }
      for (const auto& [media, rtx] : s.fid) {
        if (media == h.ssrc || rtx == h.ssrc) {
          return i;
        }
      }
    }
    const bool audio_pt = h.pt == cfg.opus_pt;
    const bool video_pt = video_payload(h.pt) || rtx_apt(h.pt);
    // Equal means that neither kind or both kinds could own this payload type, so it decides
    // nothing.
    if (audio_pt == video_pt) {
      return std::nullopt;
    }
    std::optional<std::size_t> only;
    for (std::size_t i = 0; i < cfg.sections.size(); ++i) {
      if (cfg.sections[i].audio != audio_pt) {
        continue;
      }
      // A second section of the same kind makes the guess ambiguous, and the packet stays
      // unclassified.
      if (only) {
        return std::nullopt;
      }
      only = i;
    }
    return only;
  }

  Stream* create_stream(std::uint32_t ssrc, std::size_t section, std::string_view rid,
                        base::Instant now) {
    if (streams.size() >= kMaxStreams) {
      auto oldest = std::min_element(
          streams.begin(), streams.end(),
          [](const auto& a, const auto& b) { return a->last_arrival < b->last_arrival; });
      const std::uint32_t gone = (*oldest)->ssrc;
      // Mappings to the evicted SSRC must go as well. Its RTX stream is then paired afresh instead
      // of pointing at a stream that no longer exists.
      std::erase_if(rtx_map, [&](const auto& m) { return m.second == gone; });
      streams.erase(oldest);
      last_hit = nullptr;
    }
    const bool audio = cfg.sections[section].audio;
    auto s = std::make_unique<Stream>(ssrc, section, audio,
                                      audio ? cfg.reorder_audio : cfg.reorder_video);
    s->rid = std::string(rid.substr(0, 64));
    s->last_arrival = now;
    streams.push_back(std::move(s));
    // The first stream starts the report timer; after that advance moves it on.
    if (!report_due) {
      report_due = base::saturating_add(now, kReportInterval);
    }
    return last_hit = streams.back().get();
  }

  // The media stream an RTX stream repairs: the offer's FID pairing, else the
  // section's stream with the repaired rid, else the section's latest stream.
  Stream* rtx_target(std::size_t section, std::uint32_t rtx_ssrc,
                     std::optional<std::string_view> rrid) {
    for (const auto& s : cfg.sections) {
      for (const auto& [media, rtx] : s.fid) {
        if (rtx == rtx_ssrc) {
          // Null if the paired media SSRC has no stream yet; on_rtp then drops the packet, since
          // RTX does not create streams.
          return find_stream(media);
        }
      }
    }
    Stream* best = nullptr;
    for (auto& s : streams) {
      if (s->section != section || s->audio) {
        continue;
      }
      if (rrid && s->rid == *rrid) {
        return s.get();
      }
      if (!best || s->last_arrival > best->last_arrival) {
        best = s.get();
      }
    }
    return best;
  }

  void learn_rtx(std::uint32_t rtx_ssrc, std::uint32_t media_ssrc) {
    if (rtx_map.size() >= kMaxRtxMappings) {
      rtx_map.erase(rtx_map.begin());
    }
    rtx_map.emplace_back(rtx_ssrc, media_ssrc);
  }

  // --- input ---------------------------------------------------------------

  void on_rtp(std::span<const std::uint8_t> bytes, base::Instant now) {
    last_now = now;
    const auto h = parse_rtp(bytes);
    if (!h || (h->pt >= 72 && h->pt <= 76)) {
      return;  // 72-76 collide with RTCP types
    }
    if (!started) {
      started = true;
      // Origin of the arrival times that process computes. Jitter depends on differences between
      // them, so the choice of origin cancels out.
      epoch = now;
    }

    Stream* target = find_stream(h->ssrc);
    bool via_rtx_ssrc = false;
    if (!target) {
      if (const auto media = rtx_media(h->ssrc)) {
        target = find_stream(*media);
        via_rtx_ssrc = target != nullptr;
      }
    }
    std::optional<std::size_t> section;
    if (target) {
      section = target->section;
    } else {
      section = classify(*h);
    }

    // Extension ids belong to a section, which is why the section is looked up before the
    // extensions are read.
    const Extensions ext = read_extensions(*h, section ? cfg.sections[*section].ext : common_ids);
    // Recorded before the checks below can drop the packet: transport feedback describes what
    // arrived on the path, whether or not a stream takes it.
    if (cfg.transport_cc && ext.transport_seq) {
      twcc.on_packet(*ext.transport_seq, now, h->ssrc);
      if (!feedback_due) {
        feedback_due = base::saturating_add(now, kFeedbackInterval);
      }
    }
    if (!section) {
      return;
    }
    const Section& sec = cfg.sections[*section];

    const auto apt = sec.audio ? std::nullopt : rtx_apt(h->pt);
    if (apt || via_rtx_ssrc) {
      if (!apt) {
        return;  // an RTX stream with a payload type that is not RTX
      }
      if (!target) {
        target = rtx_target(*section, h->ssrc, ext.repaired_rid);
        if (!target) {
          return;
        }
        if (target->ssrc != h->ssrc) {
          learn_rtx(h->ssrc, target->ssrc);
        }
      }
      // RFC 4588: the original sequence number leads the payload; a shorter
      // payload is padding used to probe bandwidth.
      if (h->payload.size() < 2) {
        return;
      }
      // Rebuilds the packet as if it had come on the media stream: number from the first two
      // payload bytes, payload type from the pairing, data from the third byte on. It then takes
      // the same path as an original.
      PacketView v;
      v.timestamp = h->timestamp;
      v.pt = *apt;
      v.marker = h->marker;
      v.capture_ntp = ext.abs_capture_ntp;
      v.payload = h->payload.subspan(2);
      process(*target, load16(h->payload.data()), v, true, now);
      return;
    }

    if (!target) {
      if (!pt_allowed(sec.audio, h->pt)) {
        return;
      }
      target = create_stream(h->ssrc, *section, ext.rid.value_or(""), now);
    }
    PacketView v;
    v.timestamp = h->timestamp;
    v.pt = h->pt;
    v.marker = h->marker;
    v.capture_ntp = ext.abs_capture_ntp;
    // A payload type we did not negotiate keeps its place in the numbering
    // but carries nothing.
    if (pt_allowed(target->audio, h->pt)) {
      v.payload = h->payload;
    }
    process(*target, h->seq, v, false, now);
  }

  // Common path for originals and repaired packets. The 16-bit number is extended, checked for a
  // jump, recorded, and used to update the NACK list; then the packet enters the holdback, which
  // calls release for whatever is ready.
  void process(Stream& s, std::uint16_t seq, PacketView v, bool retransmitted, base::Instant now) {
    s.last_arrival = now;
    s.heard = true;
    std::int64_t ext = s.stats.unwrap(seq);
    if (s.stats.started()) {
      const std::int64_t d = ext - s.stats.highest();
      if (d > kMaxDropout || d < -kMaxMisorder) {
        // A repair may refer to an old number, so it can neither start nor confirm a restart.
        if (retransmitted) {
          return;
        }
        // With the highest at 5000, a packet numbered 20000 is dropped and 20001 becomes the
        // expected confirmation. If 20001 follows, the stream restarts there; another out-of-range
        // number replaces the candidate.
        if (!s.probation || *s.probation != seq) {
          s.probation = static_cast<std::uint16_t>(seq + 1);
          return;
        }
        restart(s);
        ext = seq;
      }
    }
    s.probation.reset();
    // Both values are read before record(), which may move the highest number; the gap test below
    // needs the old one.
    const bool was_started = s.stats.started();
    const std::int64_t prev_highest = s.stats.highest();
    if (!s.stats.record(ext)) {
      return;  // duplicate
    }
    // A repaired packet arrives late by at least a round trip, which says nothing about transit
    // variation, so it is left out of the jitter.
    if (!retransmitted) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - epoch).count();
      // Arrival time in RTP clock units, so that it can be compared with the timestamp: 20 ms at
      // 48000 Hz is 20000 * 48000 / 1000000 = 960.
      const auto arrival =
          static_cast<std::uint32_t>(static_cast<std::uint64_t>(us) * s.clock / 1'000'000u);
      s.stats.update_jitter(v.timestamp, arrival);
    }
    if (!s.audio && cfg.sections[s.section].nack) {
      s.nacks.received(ext);
      // The range excludes its end: if 100 was the highest and 104 arrives, 101 to 103 are
      // requested. A late packet below the highest opens no gap.
      if (was_started && ext > prev_highest + 1) {
        s.nacks.add_gap(prev_highest + 1, ext, now);
      }
    }
    v.seq = ext;
    s.holdback.push(v, [&](const PacketView& p, bool gap) { release(s, p, gap); });
    // Numbers the holdback has already moved past can no longer be used, so asking for them again
    // would waste bandwidth.
    if (const auto next = s.holdback.next()) {
      s.nacks.forget_before(*next);
    }
  }

  // The sender started its numbering afresh: deliver what is held and begin
  // again from the next packet.
  void restart(Stream& s) {
    // Flushing comes first so that held packets can still complete a frame under the old
    // numbering. A frame left open afterwards cannot be finished, and the next delivery is marked
    // as following a loss.
    s.holdback.flush([&](const PacketView& p, bool gap) { release(s, p, gap); });
    s.stats.restart();
    s.nacks.clear();
    s.lost = true;
    if (s.frame_open) {
      s.frame_open = false;
    }
  }

  // --- output of media -----------------------------------------------------

  std::uint64_t unwrap_ts(Stream& s, std::uint32_t ts) {
    if (!s.ts_started) {
      s.ts_started = true;
      s.ts_last = ts;
    } else {
      // The signed 32-bit difference takes the shorter way round: from 0xFFFFFF00 to 0x100 is
      // +512, which carries into the upper half, while an older timestamp steps back.
      s.ts_last += static_cast<std::int32_t>(ts - static_cast<std::uint32_t>(s.ts_last));
    }
    return s.ts_last < 0 ? 0 : static_cast<std::uint64_t>(s.ts_last);
  }

  // The capture time of a frame: its own stamp, or the last stamp carried
  // forward by the RTP time between them (senders stamp only some frames).
  std::optional<base::WallTime> capture_for(Stream& s, std::int64_t rtp,
                                            std::optional<std::uint64_t> ntp) {
    if (ntp) {
      s.capture_anchor = {rtp, *ntp};
      return ntp_to_wall(*ntp);
    }
    if (!s.capture_anchor) {
      return std::nullopt;
    }
    const std::int64_t d = rtp - s.capture_anchor->first;
    if (d > kInterpolationSeconds * s.clock || d < -kInterpolationSeconds * s.clock) {
      return std::nullopt;
    }
    // Converts clock ticks to NTP's 1/2^32 s: 9000 ticks at 90000 Hz give 429496729, a tenth of a
    // second. The five-second limit above keeps the product within 64 bits. A negative delta
    // becomes a subtraction through unsigned wraparound.
    const std::int64_t ntp_delta = d * (std::int64_t{1} << 32) / static_cast<std::int64_t>(s.clock);
    return ntp_to_wall(s.capture_anchor->second + static_cast<std::uint64_t>(ntp_delta));
  }

  void deliver(Stream& s, std::uint8_t pt, std::uint32_t ts, std::optional<std::uint64_t> ntp,
               std::shared_ptr<const std::vector<std::uint8_t>> data) {
    // Done before the queue check, so the extended timestamp and the capture anchor keep following
    // the stream even while media is being dropped.
    const std::uint64_t rtp = unwrap_ts(s, ts);
    const auto capture = capture_for(s, static_cast<std::int64_t>(rtp), ntp);
    if (queue.size() >= kMaxQueued || queued_bytes + data->size() > kMaxQueuedBytes) {
      s.lost = true;  // the owner is not polling; what it sees next is not contiguous
      return;
    }
    queued_bytes += data->size();
    queue.push_back(MediaData{cfg.sections[s.section].mid, s.audio, pt, rtp, capture, !s.lost,
                              std::move(data)});
    s.lost = false;
  }

  // Receives packets in order from the holdback, with `gap` set when numbers were skipped before
  // this one. Audio is delivered packet by packet; video is collected until the marker bit. `lost`
  // stays set until deliver queues something, so a loss is reported with the next media that gets
  // through.
  void release(Stream& s, const PacketView& p, bool gap) {
    if (gap) {
      s.lost = true;
    }
    if (s.audio) {
      if (p.payload.empty()) {
        return;
      }
      deliver(
          s, p.pt, p.timestamp, p.capture_ntp,
          std::make_shared<const std::vector<std::uint8_t>>(p.payload.begin(), p.payload.end()));
      return;
    }
    if (gap) {
      // The open frame lacks a part now. If this packet continues it, a new frame opens without a
      // Head and is marked broken below.
      s.frame_open = false;
    }
    if (p.payload.empty()) {
      return;  // padding keeps the numbering only
    }
    if (s.frame_open && p.timestamp != s.frame_ts) {
      s.frame_open = false;  // the previous frame never saw its marker
      s.lost = true;
    }
    if (!s.frame_open) {
      const VideoPayload* vp = video_payload(p.pt);
      if (!vp) {
        return;
      }
      s.frame_open = true;
      s.frame_broken = false;
      s.frame_started = false;
      s.frame_ts = p.timestamp;
      s.frame_pt = p.pt;
      s.frame_codec = vp->codec;
      s.frame_ntp.reset();
      s.frame.clear();
      // A quarter more than the last frame plus 2048 bytes avoids most regrowth: after 40000
      // bytes, 52048 are reserved. The frame limit caps it.
      s.frame.reserve(std::min(kMaxFrameBytes, s.last_frame_size + s.last_frame_size / 4 + 2048));
      s.h264 = {};
    }
    if (!s.frame_ntp) {
      s.frame_ntp = p.capture_ntp;
    }
    if (!s.frame_broken) {
      const PacketRole role = s.frame_codec == VideoCodec::H264 ? s.h264.append(p.payload, s.frame)
                                                                : vp8_append(p.payload, s.frame);
      switch (role) {
        case PacketRole::Head:
          s.frame_started = true;
          break;
        case PacketRole::Continuation:
          if (!s.frame_started) {
            s.frame_broken = true;
          }
          break;
        case PacketRole::Ignored:
          break;
        case PacketRole::Malformed:
          s.frame_broken = true;
          break;
      }
      if (s.frame.size() > kMaxFrameBytes) {
        s.frame_broken = true;
      }
      if (s.frame_broken) {
        // Swapping with an empty vector releases the memory at once; clear() would keep the
        // capacity.
        std::vector<std::uint8_t>().swap(s.frame);
      }
    }
    if (!p.marker) {
      return;
    }
    s.frame_open = false;
    if (s.frame_broken) {
      s.lost = true;
      return;
    }
    if (!s.frame_started || s.frame.empty()) {
      return;  // nothing we could output
    }
    // Must be read before the buffer is moved into the shared vector.
    s.last_frame_size = s.frame.size();
    deliver(s, s.frame_pt, s.frame_ts, s.frame_ntp,
            std::make_shared<const std::vector<std::uint8_t>>(std::move(s.frame)));
    s.frame = {};
  }

  // --- RTCP ----------------------------------------------------------------

  void on_rtcp(std::span<const std::uint8_t> bytes, base::Instant now) {
    last_now = now;
    for_each_sender_report(bytes, [&](const SenderReport& sr) {
      if (Stream* s = find_stream(sr.ssrc)) {
        // The middle 32 bits, as a report block returns them: 0xE93E5A0080000000 becomes
        // 0x5A008000.
        s->sr_ntp_middle = static_cast<std::uint32_t>(sr.ntp >> 16);
        s->sr_arrival = now;
      }
    });
  }

  void advance(base::Instant now) {
    last_now = now;
    if (report_due && now >= *report_due) {
      report_pending = true;
      // Stepping from the old due time avoids drift: due at 10 s and called at 10.02 s, the next
      // is 11 s. After a long pause, say a call at 13.5 s, it becomes 14.5 s, so missed reports do
      // not pile up.
      report_due = base::saturating_add(*report_due, kReportInterval);
      if (*report_due <= now) {
        report_due = base::saturating_add(now, kReportInterval);
      }
    }
  }

  // Chooses the SSRC to ask: the section's most recently heard stream, else the first media SSRC
  // of its FID pairs, else the first listed SSRC that is not RTX. False means an unknown mid, no
  // PLI support or no SSRC to name.
  bool request_keyframe(std::string_view mid) {
    const auto sec = std::find_if(cfg.sections.begin(), cfg.sections.end(),
                                  [&](const Section& s) { return s.mid == mid; });
    if (sec == cfg.sections.end() || !sec->pli) {
      return false;
    }
    const auto index = static_cast<std::size_t>(sec - cfg.sections.begin());
    std::optional<std::uint32_t> ssrc;
    const Stream* latest = nullptr;
    for (const auto& s : streams) {
      if (s->section == index && (!latest || s->last_arrival > latest->last_arrival)) {
        latest = s.get();
      }
    }
    if (latest) {
      ssrc = latest->ssrc;
    }
    if (!ssrc) {
      for (const auto& [media, rtx] : sec->fid) {
        ssrc = media;
        break;
      }
    }
    if (!ssrc) {
      for (const std::uint32_t x : sec->ssrcs) {
        const bool is_rtx = std::any_of(sec->fid.begin(), sec->fid.end(),
                                        [&](const auto& f) { return f.second == x; });
        if (!is_rtx) {
          ssrc = x;
          break;
        }
      }
    }
    if (!ssrc) {
      return false;
    }
    // One pending PLI per SSRC is enough, so repeated requests before the next poll_rtcp collapse
    // into one.
    if (std::find(pli.begin(), pli.end(), *ssrc) == pli.end() && pli.size() < kMaxPli) {
      pli.push_back(*ssrc);
    }
    return true;
  }

  // Builds at most one compound. Reports are gathered first because their size fixes the budget;
  // then NACKs, PLIs and transport feedback fill it in that order. What does not fit stays
  // pending, and next_timeout keeps naming a time already reached, so the caller can poll until
  // nothing is returned.
  std::optional<std::vector<std::uint8_t>> poll_rtcp(base::Instant now) {
    advance(now);
    blocks.clear();
    if (report_pending) {
      report_pending = false;
      for (auto& s : streams) {
        // A stream silent since its last report gets no block and keeps its interval open, as
        // report() is not called.
        if (!s->heard || blocks.size() >= kMaxReportBlocks) {
          continue;
        }
        s->heard = false;
        const auto r = s->stats.report();
        ReportBlock b{s->ssrc, r.fraction_lost, r.cumulative_lost, r.extended_highest, r.jitter, 0,
                      0};
        if (s->sr_ntp_middle) {
          b.lsr = *s->sr_ntp_middle;
          const auto us =
              std::chrono::duration_cast<std::chrono::microseconds>(now - s->sr_arrival).count();
          // Microseconds to 1/65536 s: 500000 becomes 32768. The clamp keeps a negative or very
          // long delay within the 32-bit field.
          b.dlsr = static_cast<std::uint32_t>(
              std::clamp<std::int64_t>(us, 0, std::int64_t{0xffffffff} * 1'000'000 / 65536) *
              65536 / 1'000'000);
        }
        blocks.push_back(b);
      }
    }
    std::size_t head = 8 + 24 * blocks.size();
    if (!blocks.empty()) {
      head += 8 + 2 + cname.size() + 4;  // SDES, padding included
    }
    const std::size_t budget = kMaxRtcpBytes - head;

    body.clear();
    for (auto& s : streams) {
      if (s->audio || s->nacks.empty()) {
        continue;
      }
      const auto due = s->nacks.next_due();
      if (!due || *due > now) {
        continue;
      }
      // Room for the worst case, one pair per entry, is checked before take_due, because taking a
      // number counts as one of its requests. Otherwise requests could be used up without being
      // sent.
      if (budget - body.size() < 12 + 4 * NackList::kMaxEntries) {
        break;
      }
      nack_scratch.clear();
      s->nacks.take_due(now, nack_scratch);
      nack_seqs.clear();
      for (const auto seq : nack_scratch) {
        nack_seqs.push_back(static_cast<std::uint16_t>(seq));
      }
      if (!nack_seqs.empty()) {
        write_nack(body, cfg.local_ssrc, s->ssrc, nack_seqs);
      }
    }
    while (!pli.empty() && budget - body.size() >= 12) {
      write_pli(body, cfg.local_ssrc, pli.front());
      pli.erase(pli.begin());
    }
    if (feedback_due && now >= *feedback_due) {
      if (!cfg.transport_cc || !twcc.pending()) {
        feedback_due.reset();
      } else if (budget - body.size() >= 64) {
        twcc.write_feedback(body, cfg.local_ssrc, budget - body.size());
        if (twcc.pending()) {
          feedback_due = now;  // more than one message's worth: the rest follows at once
        } else {
          feedback_due.reset();
        }
      }
    }
    if (blocks.empty() && body.empty()) {
      return std::nullopt;
    }

    // Every compound starts with a receiver report (RFC 3550 6.1); an empty one
    // when only feedback is due.
    std::vector<std::uint8_t> out;
    out.reserve(head + body.size());
    write_receiver_report(out, cfg.local_ssrc, blocks);
    if (!blocks.empty()) {
      write_sdes_cname(out, cfg.local_ssrc, cname);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Earliest moment at which poll_rtcp may have something to write, or Instant::max() if nothing
  // is scheduled. Pending reports and PLIs are due at once; last_now stands in for the present
  // because request_keyframe is given no time.
  base::Instant next_timeout() const {
    base::Instant t = base::Instant::max();
    if (report_pending || !pli.empty()) {
      t = std::min(t, last_now);
    }
    if (report_due) {
      t = std::min(t, *report_due);
    }
    if (feedback_due) {
      t = std::min(t, *feedback_due);
    }
    for (const auto& s : streams) {
      if (s->nacks.empty()) {
        continue;
      }
      if (const auto due = s->nacks.next_due()) {
        t = std::min(t, *due);
      }
    }
    return t;
  }
};

Session::Session(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
// Defaulted here, where Impl is complete; unique_ptr needs the full type to destroy it.
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

void Session::on_rtp(std::span<const std::uint8_t> plain_rtp, base::Instant now) {
  impl_->on_rtp(plain_rtp, now);
}

void Session::on_rtcp(std::span<const std::uint8_t> plain_rtcp, base::Instant now) {
  impl_->on_rtcp(plain_rtcp, now);
}

std::optional<MediaData> Session::poll_media() {
  auto& q = impl_->queue;
  if (q.empty()) {
    return std::nullopt;
  }
  MediaData m = std::move(q.front());
  q.pop_front();
  // The size is read from `m`, as the queue entry has been moved from and popped.
  impl_->queued_bytes -= m.data->size();
  return m;
}

std::optional<std::vector<std::uint8_t>> Session::poll_rtcp(base::Instant now) {
  return impl_->poll_rtcp(now);
}

bool Session::request_keyframe(std::string_view mid) { return impl_->request_keyframe(mid); }

// Only moves the report timer. Writing is left to poll_rtcp, which the caller still has to call.
void Session::handle_timeout(base::Instant now) { impl_->advance(now); }

base::Instant Session::next_timeout() const { return impl_->next_timeout(); }

}  // namespace transport::rtp
