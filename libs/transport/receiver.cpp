/*
 * Binds one UDP socket and runs a WebRTC session on it. start builds a session in local variables
 * and swaps it in at the very end, so a refused offer leaves the running session alone. poll then
 * drives the work: it waits for one datagram, no longer than the stack's next deadline, hands it
 * over, drains the stack's output, maps the stack's events to receiver events and asks for missing
 * keyframes. scratch_ holds stack events between draining and mapping, including those drained by
 * channel_send.
 */
#include "transport/receiver.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/text.hpp"
#include "transport/rtc/sdp.hpp"
#include "transport/sdp_scan.hpp"

namespace transport::recv {
namespace {

using namespace std::chrono_literals;

// The order of names decides and accepted merely filters: H264, VP8 gives H264 even if the room
// lists VP8 first. start therefore uses this to learn whether there is a match at all, not to
// choose the codec.
std::optional<VideoCodec> first_known(const std::vector<std::string>& names,
                                      std::span<const VideoCodec> accepted) {
  for (auto& n : names) {
    auto c = VideoCodec::from_name(n);
    if (c && std::find(accepted.begin(), accepted.end(), *c) != accepted.end()) {
      return c;
    }
  }
  return std::nullopt;
}

// The error owns a copy of the accepted list, since the span may end before the error is shown.
Error no_common_format(std::vector<std::string> offered, std::span<const VideoCodec> accepted) {
  return Error::no_common_format(std::move(offered),
                                 std::vector<VideoCodec>(accepted.begin(), accepted.end()));
}

// The stack's own errors show behind "WebRTC: ", its SDP reader's behind "SDP: ".
Error from_stack(const rtc::Error& e) {
  using Kind = rtc::Error::Kind;
  if (e.kind == Kind::SdpSyntax || e.kind == Kind::SdpInconsistent) {
    return Error::sdp(e.text());
  }
  return Error::webrtc(e.text());
}

// The formats are added in the order of accepted, and start relies on that order when it takes the
// first negotiated codec as the session's.
rtc::Config stack_config(std::span<const VideoCodec> accepted, const base::RandomFill& random) {
  rtc::Config c = rtc::Config::defaults();
  c.random = random;
  c.ice_lite = true;  // the room is reached on its host addresses; the presenter runs the checks
  c.video.clear();
  c.opus = true;
  // Audio waits behind a gap for two packets, video for three whole frames:
  // at real bitrates a retransmission comes after dozens of packets.
  c.reorder_audio = 2;
  c.reorder_video = 3;
  c.extensions.push_back({5, std::string(rtc::kExtAbsCaptureTime)});
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    rtc::sdp::VideoFormat f;
    // Anything that is not H264 is named VP8 here, so a third codec would need a branch of its
    // own.
    f.name = accepted[i] == VideoCodec::H264 ? "H264" : "VP8";
    // Dynamic payload types (RFC 3551), each codec followed by its RTX.
    f.pt = std::uint8_t(96 + 2 * i);
    // The first codec gets 96 and 97, the second 98 and 99. They need not match the offer's
    // numbers, which is why the session takes its RTX type from the negotiated result and not from
    // here.
    f.rtx_pt = std::uint8_t(97 + 2 * i);
    if (accepted[i] == VideoCodec::H264) {
      f.fmtp = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
    }
    f.rtcp_fb = {"transport-cc", "ccm fir", "nack", "nack pli", "goog-remb"};
    c.video.push_back(std::move(f));
  }
  return c;
}

}  // namespace

bool is_keyframe(VideoCodec codec, std::span<const std::uint8_t> f) {
  // Both codecs read the first byte below, so an empty frame has to leave here.
  if (f.empty()) {
    return false;
  }
  // VP8: the frame tag's inverted key-frame bit (RFC 6386 section 9.1).
  if (codec == VideoCodec::Vp8) {
    return (f[0] & 1) == 0;
  }
  // H.264: an IDR slice (NAL type 5), alone or after an Annex B start code.
  if ((f[0] & 0x1F) == 5) {
    return true;
  }
  // Four bytes are read at each step. The bound is written as i + 4 because size() - 4 would wrap
  // round for a frame of three bytes. A four-byte start code is found too, one step later: in 0 0
  // 0 1 0x65 the match is at i = 1.
  for (std::size_t i = 0; i + 4 <= f.size(); ++i) {
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && (f[i + 3] & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

base::Duration request_interval(std::uint32_t requests) {
  if (requests == 0) {
    return 300ms;
  }
  // Leaving here keeps the shift below at 2 or less; a large count would shift past the width of
  // the type. One request gives 300 ms, two 600 ms, three 1200 ms, and a fourth would give 2400
  // ms, above the cap.
  if (requests >= 4) {
    return 2s;
  }
  return std::min<base::Duration>(300ms * (1u << (requests - 1)), 2s);
}

bool wants_keyframe(const VideoTrack& t, std::size_t index,
                    std::optional<base::Instant> connected_at, base::Instant now) {
  switch (t.state) {
    case KeyframeState::Flowing:
      return false;
    // A waiting track other than 0 gets no further than this. It starts to ask once a skipped
    // frame or need_keyframe has moved it to NeedKeyframe, which needs neither the connection time
    // nor the grace second.
    case KeyframeState::Waiting:
      // A sender starts with a keyframe, so the main track gets a second before asking.
      if (index != 0 || !connected_at || now < *connected_at || now - *connected_at < 1s) {
        return false;
      }
      break;
    case KeyframeState::NeedKeyframe:
      break;
  }
  // Without an earlier request there is nothing to back off from, so the first one may go out at
  // once.
  if (t.last_request) {
    // A clock that went backwards counts as no time passed.
    const base::Duration passed =
        now > *t.last_request ? now - *t.last_request : base::Duration::zero();
    if (passed < request_interval(t.requests)) {
      return false;
    }
  }
  return true;
}

void map_event(Session& s, Counters& c, rtc::Event ev, base::Instant now,
               std::vector<RecvEvent>& out) {
  if (std::holds_alternative<rtc::Connected>(ev)) {
    s.connected_at = now;
    out.push_back({RecvEvent::Connected{}});
  } else if (auto* ice = std::get_if<rtc::IceStateChanged>(&ev)) {
    if (ice->state == rtc::IceState::Disconnected) {
      out.push_back({RecvEvent::Disconnected{}});
    }
  } else if (auto* m = std::get_if<rtc::MediaData>(&ev)) {
    // Audio is matched before the video tracks and is not gated: each packet is passed on, even
    // after a gap.
    if (s.audio_mid && m->mid == *s.audio_mid) {
      ++c.audio_packets;
      out.push_back({RecvEvent::Audio{m->data, m->rtp_time, m->capture}});
      return;
    }
    for (std::size_t i = 0; i < s.video.size(); ++i) {
      VideoTrack& t = s.video[i];
      if (t.mid != m->mid) {
        continue;
      }
      ++c.frames_in;
      // A frame without data counts as no keyframe, so it cannot open the gate.
      const bool key = m->data && is_keyframe(s.codec, *m->data);
      // A gap breaks the picture chain: nothing after it decodes until a keyframe.
      if (!m->contiguous && t.state == KeyframeState::Flowing) {
        // This comes before the gate below, so a delta frame after a gap is skipped at once. A
        // keyframe after a gap counts as a loss too, but sets the track flowing again and is
        // delivered in the same call.
        t.state = KeyframeState::NeedKeyframe;
        ++c.lost;
      }
      if (t.state == KeyframeState::Flowing) {
        out.push_back({RecvEvent::Video{m->capture, m->data, i, key, m->rtp_time}});
      } else if (key) {
        t.state = KeyframeState::Flowing;
        out.push_back({RecvEvent::Video{m->capture, m->data, i, key, m->rtp_time}});
      } else {
        ++c.skipped;
        // This also moves a track out of Waiting: frames are arriving without a keyframe, so there
        // is no point in waiting for the first one any longer.
        t.state = KeyframeState::NeedKeyframe;
      }
      return;
    }
  } else if (auto* open = std::get_if<sctp::ChannelOpen>(&ev)) {
    // The first channel with this label is kept until it closes; a second one is ignored
    // meanwhile.
    if (open->label == "control" && !s.channel) {
      s.channel = open->id;
      out.push_back({RecvEvent::ChannelOpen{}});
    }
  } else if (auto* data = std::get_if<sctp::ChannelData>(&ev)) {
    if (!s.channel || data->id != *s.channel || data->binary) {
      return;
    }
    std::string text(data->data.begin(), data->data.end());
    if (!base::valid_utf8(text)) {
      return;
    }
    out.push_back({RecvEvent::ChannelText{std::move(text)}});
  } else if (auto* closed = std::get_if<sctp::ChannelClosed>(&ev)) {
    if (s.channel && closed->id == *s.channel) {
      // Forgetting the id lets a later channel labelled "control" take its place.
      s.channel.reset();
      out.push_back({RecvEvent::ChannelClosed{}});
    }
  }
}

// Runs until the stack answers with an instant, its next deadline, which means that it has nothing
// more to give now. On an error the events gathered so far stay in scratch.
std::expected<void, Error> drain(Session& s, const Socket& socket,
                                 std::vector<rtc::Event>& scratch) {
  for (;;) {
    auto o = s.rtc->poll_output();
    if (!o) {
      return std::unexpected(from_stack(o.error()));
    }
    if (auto* t = std::get_if<rtc::Transmit>(&*o)) {
      (void)socket.send_to(t->bytes, t->destination);  // lost datagrams are the network's business
    } else if (auto* e = std::get_if<rtc::Event>(&*o)) {
      scratch.push_back(std::move(*e));
    } else {
      s.next_timeout = std::get<base::Instant>(*o);
      return {};
    }
  }
}

std::expected<Receiver, Error> Receiver::bind_on(const rtc::SocketAddr& addr,
                                                 const base::Clock& clock,
                                                 base::RandomFill random) {
  auto sock = media_socket(addr);
  if (!sock) {
    return std::unexpected(Error::io(sock.error()));
  }
  // Asked for after binding, because with port 0 the system picks the port, and start needs the
  // real number for its candidate address.
  auto local = sock->local_addr();
  if (!local) {
    return std::unexpected(Error::io(local.error()));
  }
  Receiver r;
  // The clock is kept as a pointer, so it must outlive the receiver.
  r.clock_ = &clock;
  r.random_ = std::move(random);
  r.socket_ = std::move(*sock);
  r.port_ = local->port;
  r.buffer_.assign(kBufferSize, 0);
  return r;
}

std::expected<std::pair<std::string, VideoCodec>, Error> Receiver::start(
    std::string_view offer, const rtc::IpAddr& local_ip, std::span<const VideoCodec> accepted) {
  // The codec check comes before any parsing so a refusal names the formats.
  auto offered = video_codecs_in(offer);
  if (!first_known(offered, accepted)) {
    return std::unexpected(no_common_format(offered, accepted));
  }
  auto sd = rtc::sdp::parse_offer(offer);
  if (!sd) {
    return std::unexpected(from_stack(sd.error()));
  }
  init();
  const auto now = clock_->now();
  auto rtc = rtc::Rtc::create(stack_config(accepted, random_), now);
  if (!rtc) {
    return std::unexpected(from_stack(rtc.error()));
  }
  // An IPv4-mapped address is the IPv4 address it carries.
  const rtc::SocketAddr local{local_ip.unmapped(), port_};
  if (auto r = (*rtc)->add_local_candidate(local); !r) {
    return std::unexpected(from_stack(r.error()));
  }
  auto answer = (*rtc)->accept_offer(*sd);
  if (!answer) {
    return std::unexpected(from_stack(answer.error()));
  }
  // The answer lists the agreed payloads in the room's order: the first
  // accepted one is the session's codec.
  const rtc::sdp::Negotiated* chosen = nullptr;
  for (auto& n : (*rtc)->negotiated_video()) {
    auto c = VideoCodec::from_name(n.name);
    if (c && std::find(accepted.begin(), accepted.end(), *c) != accepted.end()) {
      chosen = &n;
      break;
    }
  }
  // The check at the top compared just the names. The stack's own negotiation decides here, and it
  // may have settled on none of them.
  if (!chosen) {
    return std::unexpected(no_common_format(offered, accepted));
  }
  Session s;
  s.codec = *VideoCodec::from_name(chosen->name);
  s.rtx_pt = chosen->rtx_pt;
  // The deadline is due at once, so the first poll runs the stack's timeout handling and drains
  // its output without a long wait.
  s.next_timeout = now;
  s.local_addr = local;
  for (auto& mid : video_mids(*sd)) {
    s.video.push_back(VideoTrack{mid, KeyframeState::Waiting, {}, 0});
  }
  s.audio_mid = audio_mid(*sd);
  s.relay_addrs = relay_candidates(*sd);
  s.rtc = std::move(*rtc);
  // No return with an error follows, so the old session is given up here and not before. Its
  // events and counts go with it, or they would show up as the new session's.
  session_ = std::move(s);
  scratch_.clear();
  counters_ = Counters{};
  return std::pair(std::move(*answer), session_->codec);
}

std::expected<void, Error> Receiver::poll(base::Duration timeout, std::vector<RecvEvent>& out) {
  if (!session_) {
    // Without a session the wait still takes place, so a caller's loop does not spin, and a
    // datagram that arrives is read and discarded.
    auto r = recv_timeout(socket_, buffer_, timeout);
    if (!r) {
      return std::unexpected(Error::io(r.error()));
    }
    return {};
  }
  Session& s = *session_;
  auto now = clock_->now();
  // The deadline may already have passed; the wait is then zero and not negative.
  const base::Duration left = s.next_timeout > now ? s.next_timeout - now : base::Duration::zero();
  auto r = recv_timeout(socket_, buffer_, std::min(timeout, left));
  if (!r) {
    return std::unexpected(Error::io(r.error()));
  }
  // The wait took time, so the clock is read again. With the old value a deadline reached during
  // the wait would be missed until the next poll.
  now = clock_->now();
  if (*r) {
    take_in(s, std::span<const std::uint8_t>(buffer_).first((*r)->len), (*r)->source, now);
  }
  if (now >= s.next_timeout) {
    if (auto t = s.rtc->handle_timeout(now); !t) {
      return std::unexpected(from_stack(t.error()));
    }
  }
  // Events a channel_send drained since the last poll are still in scratch_.
  if (auto d = drain(s, socket_, scratch_); !d) {
    return d;
  }
  for (auto& ev : scratch_) {
    map_event(s, counters_, std::move(ev), now, out);
  }
  scratch_.clear();
  // Asking comes after the mapping, which may just have set the connection time, found a gap or
  // let a keyframe through.
  request_keyframes(now);
  return {};
}

void Receiver::take_in(Session& s, std::span<const std::uint8_t> bytes,
                       const rtc::SocketAddr& source, base::Instant now) {
  auto c = rtc::classify(bytes);
  if (!c) {
    ++counters_.dropped[std::size_t(c.error())];
    return;
  }
  // Counted before the stack sees it, whether or not it authenticates.
  if (c->kind == rtc::DatagramKind::Rtp && s.rtx_pt && (bytes[1] & 0x7F) == *s.rtx_pt) {
    // The low seven bits of the second byte are the payload type and the top bit is the marker, so
    // 0xE1 also matches an RTX type of 97.
    ++counters_.retransmits_in;
  }
  auto in = s.rtc->handle_classified(source, *c, now);
  if (!in) {
    ++counters_.dropped[std::size_t(in.error())];
    return;
  }
  // Only a datagram that authenticated may say which path is in use.
  s.relayed = std::find(s.relay_addrs.begin(), s.relay_addrs.end(), source) != s.relay_addrs.end();
}

void Receiver::request_keyframes(base::Instant now) {
  Session& s = *session_;
  for (std::size_t i = 0; i < s.video.size(); ++i) {
    VideoTrack& t = s.video[i];
    if (t.state == KeyframeState::Flowing) {
      // The back-off starts afresh for the next loss, but last_request stays, so a loss right
      // after a request still waits out the 300 ms.
      t.requests = 0;
      continue;
    }
    if (!wants_keyframe(t, i, s.connected_at, now)) {
      continue;
    }
    auto w = s.rtc->writer(t.mid);
    if (!w) {
      continue;
    }
    // A request that the stack does not take is neither counted nor timed, so the next poll tries
    // again without a longer back-off.
    if (!w->request_keyframe()) {
      continue;
    }
    ++counters_.keyframe_requests;
    // The count stops at its largest value; wrapping to zero would bring the interval back from 2
    // s to 300 ms.
    if (t.requests != UINT32_MAX) {
      ++t.requests;
    }
    t.last_request = now;
  }
}

// An index outside the session's tracks is ignored, as is a call after stop. The request itself
// goes out from a later poll.
void Receiver::need_keyframe(std::size_t track) {
  if (session_ && track < session_->video.size()) {
    session_->video[track].state = KeyframeState::NeedKeyframe;
  }
}

bool Receiver::channel_send(std::string_view text) {
  if (!session_ || !session_->channel || !session_->rtc->channel_is_open(*session_->channel)) {
    return false;
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!session_->rtc->channel_write(*session_->channel, bytes, false)) {
    return false;
  }
  // Draining here sends the text without waiting for the next poll. Events met on the way stay in
  // scratch_ until that poll maps them. If draining fails the result is false, although the stack
  // had taken the text.
  return drain(*session_, socket_, scratch_).has_value();
}

}  // namespace transport::recv
