/*
 * Drives one WebRTC session without doing I/O: the caller feeds in datagrams and times, and takes
 * transmits, events and the next deadline from poll_output. add_local_candidate has to precede
 * accept_offer, which builds the ICE, DTLS, RTP and, if offered, SCTP layers. A datagram goes
 * through handle_classified to its layer, then pump carries the results onward: DTLS keys into
 * SRTP, SCTP packets into DTLS, finished bytes and events into the two queues. Once fatal_ is set,
 * the session stays over.
 */
#include "transport/rtc/rtc.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "media_types/codec.hpp"

namespace transport::rtc {
namespace {

// A driver that stops polling loses output past this, rather than memory without bound.
constexpr std::size_t kMaxQueuedOutputs = 4096;

// ICE credentials and SSRCs are guesses a peer must not make: without the
// random source there is no session.
std::unexpected<Error> no_random() {
  return std::unexpected(Error{Error::Kind::Crypto, "no random numbers"});
}

// Each character carries 6 random bits: byte 200 gives 200 & 63 = 8, the letter I. The 8 and 24
// characters that create asks for thus hold 48 and 144 bits.
std::expected<std::string, Error> random_ice_text(const base::RandomFill& random, std::size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> raw(n);
  if (!random(raw)) {
    return no_random();
  }
  std::string out;
  // 64 ice-chars (RFC 8839) divide 256 evenly, so the mask draws without bias.
  for (auto b : raw) {
    out += kChars[b & 63];
  }
  return out;
}

// A URI without a branch here is skipped, its id stays unset if it is absent, and a URI listed
// twice keeps the last id.
rtp::ExtensionIds extension_ids(const std::vector<sdp::Extmap>& exts) {
  rtp::ExtensionIds ids;
  for (auto& e : exts) {
    if (e.uri == kExtMid) {
      ids.mid = e.id;
    } else if (e.uri == kExtAbsCaptureTime) {
      ids.abs_capture_time = e.id;
    } else if (e.uri == kExtTransportCc) {
      ids.transport_cc = e.id;
    } else if (e.uri == kExtAbsSendTime) {
      ids.abs_send_time = e.id;
    } else if (e.uri == kExtRid) {
      ids.rid = e.id;
    } else if (e.uri == kExtRepairedRid) {
      ids.repaired_rid = e.id;
    }
  }
  return ids;
}

std::optional<media_types::codec::VideoCodec> codec_of(std::string_view name) {
  return media_types::codec::VideoCodec::from_name(name);
}

}  // namespace

Config Config::defaults() {
  Config c;
  c.extensions = {{1, std::string(kExtAudioLevel)},
                  {2, std::string(kExtAbsSendTime)},
                  {3, std::string(kExtTransportCc)},
                  {4, std::string(kExtMid)},
                  {10, std::string(kExtRid)},
                  {11, std::string(kExtRepairedRid)},
                  {13, std::string(kExtVideoOrientation)}};
  return c;
}

// An empty result means the address is usable.
std::optional<Error> bad_candidate(const IpAddr& ip) {
  bool bad = ip.unspecified();
  if (!ip.v6) {
    // The 0xF0 mask keeps the top four bits, so 224 to 239 give 0xE0 and count as multicast, while
    // 240 gives 0xF0 and does not.
    const auto& b = ip.bytes;
    // Broadcast, multicast and link-local addresses can't carry a unicast session.
    bad = bad || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) ||
          (b[0] & 0xF0) == 0xE0 || (b[0] == 169 && b[1] == 254);
  } else {
    bad = bad || ip.bytes[0] == 0xFF;
  }
  if (!bad) {
    return std::nullopt;
  }
  return Error{Error::Kind::BadCandidate, ip.to_string()};
}

std::expected<std::unique_ptr<Rtc>, Error> Rtc::create(Config config, base::Instant now) {
  std::unique_ptr<Rtc> r(new Rtc);
  r->config_ = std::move(config);
  r->now_ = now;
  // Refers to the member because `config` has been moved from by now.
  const base::RandomFill& random = r->config_.random;
  auto cert = Certificate::generate(random);
  if (!cert) {
    return std::unexpected(cert.error());
  }
  r->cert_ = *cert;
  // Above the RFC 8839 minimums: 24 bits of ufrag, 128 bits of password.
  auto ufrag = random_ice_text(random, 8);
  auto pwd = random_ice_text(random, 24);
  auto id = base::random_value<std::uint64_t>(random);
  auto ssrc = base::random_value<std::uint32_t>(random);
  if (!ufrag || !pwd || !id || !ssrc) {
    return no_random();
  }
  r->ufrag_ = std::move(*ufrag);
  r->pwd_ = std::move(*pwd);
  // Dropping two bits leaves at most 2^62 - 1.
  r->session_id_ = *id >> 2;  // JSEP (RFC 8829) keeps the o= session id below 2^63
  // Setting the lowest bit rules out an SSRC of 0.
  r->local_ssrc_ = *ssrc | 1;
  return r;
}

Rtc::~Rtc() = default;

// A later call replaces the earlier address, but the answer carries the one held when accept_offer
// runs.
std::expected<void, Error> Rtc::add_local_candidate(const SocketAddr& addr) {
  if (auto why = bad_candidate(addr.ip)) {
    return std::unexpected(*why);
  }
  candidate_ = addr;
  return {};
}

std::expected<std::string, Error> Rtc::accept_offer(const sdp::SessionDescription& offer) {
  if (accepted_) {
    return std::unexpected(Error{Error::Kind::Order, "an offer was already accepted"});
  }
  if (!candidate_) {
    return std::unexpected(Error{Error::Kind::Order, "no local candidate"});
  }
  if (!config_.ice_lite) {
    return std::unexpected(Error{Error::Kind::Unanswerable, "only ICE lite is supported"});
  }
  sdp::LocalConfig local{config_.video, config_.opus, config_.extensions};
  sdp::LocalParams params{ufrag_, pwd_, cert_->fingerprint_sha256(), *candidate_, session_id_};
  auto answer = sdp::answer(offer, local, params);
  if (!answer) {
    return std::unexpected(answer.error());
  }

  rtp::Config rc;
  rc.reorder_audio = config_.reorder_audio;
  rc.reorder_video = config_.reorder_video;
  rc.local_ssrc = local_ssrc_;
  rc.transport_cc = false;
  std::optional<std::uint8_t> opus;
  for (auto& a : answer->accepted) {
    // The data channel has no RTP section; its association is set up further down from the remote
    // SCTP port.
    if (a.kind == sdp::Kind::Application) {
      continue;
    }
    // The sender's ssrcs and fid are read from the offer, so the section is looked up by its index
    // there, not by its place in the accepted list.
    const auto& m = offer.media[a.index];
    rtp::Section s;
    s.mid = a.mid;
    s.audio = a.kind == sdp::Kind::Audio;
    s.ext = extension_ids(a.extensions);
    s.ssrcs = m.ssrcs;
    s.fid = m.fid;
    // One codec with the feedback type is enough to turn it on for the section; an empty codec
    // list gives false.
    s.nack = std::any_of(a.video.begin(), a.video.end(), [](auto& n) { return n.nack; });
    s.pli = std::any_of(a.video.begin(), a.video.end(), [](auto& n) { return n.pli; });
    rc.sections.push_back(std::move(s));
    // A single section that negotiated it turns it on for the whole session.
    rc.transport_cc = rc.transport_cc || a.transport_cc;
    if (a.kind == sdp::Kind::Audio && !opus) {
      opus = a.opus_pt;
    }
    if (a.kind == sdp::Kind::Video) {
      if (video_mids_.empty()) {
        video_ = a.video;
      }
      video_mids_.push_back(a.mid);
      for (auto& n : a.video) {
        auto codec = codec_of(n.name);
        if (!codec) {
          continue;
        }
        // Payload types are entered once per session: if two video sections both list 96, the
        // first entry stays and the second is skipped.
        bool known = std::any_of(rc.video.begin(), rc.video.end(),
                                 [&](const rtp::VideoPayload& p) { return p.pt == n.pt; });
        if (!known) {
          rc.video.push_back(rtp::VideoPayload{n.pt, n.rtx_pt, *codec});
        }
      }
    }
  }
  rc.opus_pt = opus.value_or(111);  // the payload type browsers use for Opus

  ice_ = std::make_unique<IceLite>(ufrag_, pwd_, answer->remote_ufrag);
  auto dtls = DtlsServer::create(cert_, answer->remote_fingerprints);
  if (!dtls) {
    return std::unexpected(dtls.error());
  }
  dtls_ = std::move(*dtls);
  rtp_ = std::make_unique<rtp::Session>(std::move(rc));
  if (answer->remote_sctp_port) {
    auto assoc = sctp::Association::create(sctp::kDefaultPort, *answer->remote_sctp_port,
                                           answer->max_message_size);
    if (!assoc) {
      return std::unexpected(Error{Error::Kind::Sctp, assoc.error().text()});
    }
    sctp_ = std::move(*assoc);
  }
  // Set last, because the input methods take it as proof that ice_, dtls_ and rtp_ exist. sctp_
  // may still be null and is tested wherever it is used.
  accepted_ = true;
  return std::move(answer->text);
}

void Rtc::heard_from(const SocketAddr& source, base::Instant now) {
  ice_->heard_from(source, now);
  for (auto s : ice_->take_changes()) {
    push(IceStateChanged{s});
  }
}

// Without a validated address, or with a full queue, the bytes are dropped as if the network had
// lost them.
void Rtc::send(std::vector<std::uint8_t> bytes) {
  auto to = ice_ ? ice_->destination() : std::nullopt;
  if (!to || transmits_.size() >= kMaxQueuedOutputs) {
    return;
  }
  transmits_.push_back(Transmit{*to, std::move(bytes)});
}

void Rtc::push(Event e) {
  if (events_.size() >= kMaxQueuedOutputs) {
    return;
  }
  events_.push_back(std::move(e));
}

// Classification comes before any look at the session, so an unreadable datagram reports its own
// reason even when no offer has been accepted.
std::expected<void, Drop> Rtc::handle_input(const Datagram& d) {
  auto c = classify(d.bytes);
  if (!c) {
    return std::unexpected(c.error());
  }
  return handle_classified(d.source, *c, d.now);
}

std::expected<void, Drop> Rtc::handle_classified(const SocketAddr& source, const Classified& c,
                                                 base::Instant now) {
  if (!accepted_) {
    return std::unexpected(Drop::NotReady);
  }
  if (fatal_) {
    return std::unexpected(Drop::SessionOver);
  }
  now_ = std::max(now_, now);  // never backwards, whatever the caller's clock does
  // STUN skips the address test below, since a binding request is what gets an address validated
  // in the first place.
  if (c.kind == DatagramKind::Stun) {
    return handle_stun(source, *c.stun, now);
  }
  // Everything else only from an address that proved it knows our password.
  if (!ice_->validated(source)) {
    return std::unexpected(Drop::UncheckedSource);
  }
  if (c.kind == DatagramKind::Dtls) {
    // Only an authenticated record extends consent, but pump runs either way: a handshake datagram
    // can leave a reply, keys or a failure behind.
    if (dtls_->handle_datagram(c.bytes)) {
      heard_from(source, now);
    }
    pump(now);
    return {};
  }
  return handle_srtp(source, c, now);
}

std::expected<void, Drop> Rtc::handle_stun(const SocketAddr& source, const stun::Message& m,
                                           base::Instant now) {
  auto response = ice_->handle(m, source, now);
  for (auto s : ice_->take_changes()) {
    push(IceStateChanged{s});
  }
  if (!response) {
    return std::unexpected(Drop::RefusedCheck);
  }
  // Bypasses send: the response must go back to the address that asked, which need not be the
  // nominated one.
  if (transmits_.size() < kMaxQueuedOutputs) {
    transmits_.push_back(Transmit{source, std::move(*response)});
  }
  return {};
}

std::expected<void, Drop> Rtc::handle_srtp(const SocketAddr& source, const Classified& c,
                                           base::Instant now) {
  if (!srtp_) {
    return std::unexpected(Drop::NotReady);
  }
  // Unprotecting writes in place and the input is read-only, so it works on a copy; the member
  // buffer is reused from packet to packet.
  scratch_.assign(c.bytes.begin(), c.bytes.end());
  const bool rtcp = c.kind == DatagramKind::Rtcp;
  auto n = rtcp ? srtp_->unprotect_rtcp(scratch_) : srtp_->unprotect_rtp(scratch_);
  if (!n) {
    return std::unexpected(Drop::Unauthenticated);
  }
  // Placed after the authentication check, so a forged packet can't keep consent alive.
  heard_from(source, now);
  if (rtcp) {
    rtp_->on_rtcp(std::span(scratch_).first(*n), now);
  } else {
    rtp_->on_rtp(std::span(scratch_).first(*n), now);
  }
  pump(now);
  return {};
}

std::expected<void, Error> Rtc::handle_timeout(base::Instant now) {
  if (!accepted_) {
    return {};
  }
  if (fatal_) {
    return std::unexpected(*fatal_);
  }
  now_ = std::max(now_, now);
  ice_->handle_timeout(now);
  for (auto s : ice_->take_changes()) {
    push(IceStateChanged{s});
  }
  // Cleared before the call, so one deadline fires once; pump then sets the next from what DTLS
  // reports.
  if (dtls_deadline_ && now >= *dtls_deadline_) {
    dtls_deadline_.reset();
    dtls_->handle_timeout();
  }
  rtp_->handle_timeout(now);
  if (sctp_) {
    sctp_->handle_timeout(now);
  }
  pump(now);
  // Asked again because pump may have just found a DTLS failure or been unable to set up SRTP.
  if (fatal_) {
    return std::unexpected(*fatal_);
  }
  return {};
}

// The order lets one call finish the work. Keys come first so RTCP can be sealed at the end,
// application data enters SCTP before its packets are polled so replies leave at once, and those
// packets are written to DTLS before its datagrams are collected.
void Rtc::pump(base::Instant now) {
  if (dtls_->failure()) {
    fatal_ = dtls_->failure();
  }
  // Keys are handed out once, so SRTP is set up and Connected is reported at most once per
  // session.
  if (auto keys = dtls_->take_keys()) {
    auto srtp = Srtp::create(*keys, true);
    if (!srtp) {
      fatal_ = srtp.error();
    } else {
      srtp_ = std::move(*srtp);
      connected_ = true;
      push(Connected{});
    }
  }
  // A sender that closes DTLS stops sending; consent running out reports it.
  while (auto app = dtls_->poll_app_data()) {
    if (sctp_) {
      sctp_->handle_packet(*app);
    }
  }
  // SCTP rides inside DTLS (RFC 8261): nothing goes out before the handshake is done.
  if (sctp_ && dtls_->connected()) {
    while (auto pkt = sctp_->poll_transmit()) {
      dtls_->write(*pkt);
    }
    while (auto ev = sctp_->poll_event()) {
      std::visit([&](auto&& e) { push(Event(std::move(e))); }, std::move(*ev));
    }
  }
  while (auto d = dtls_->poll_datagram()) {
    send(std::move(*d));
  }
  // DTLS reports time left, which becomes a fixed instant here: 400 ms left at 100 s gives 100.4
  // s. It has to be read after the writes and polls above.
  auto left = dtls_->timeout();
  dtls_deadline_ =
      left ? std::optional(now + std::chrono::duration_cast<base::Duration>(*left)) : std::nullopt;

  while (auto media = rtp_->poll_media()) {
    push(std::move(*media));
  }
  // The loop empties the queue even without keys, so reports made before the handshake are
  // discarded instead of sent late.
  while (auto rtcp = rtp_->poll_rtcp(now)) {
    if (!srtp_) {
      continue;  // no keys yet: plain RTCP must never go out
    }
    if (auto sealed = srtp_->protect_rtcp(*rtcp)) {
      send(std::move(*sealed));
    }
  }
}

std::expected<Output, Error> Rtc::poll_output() {
  // Checked before the queues, so a failure hides output that is still waiting.
  if (fatal_) {
    return std::unexpected(*fatal_);
  }
  // Transmits go before events, one per call. A time comes back only when both queues are empty,
  // so the caller should poll until it gets one.
  if (!transmits_.empty()) {
    Output o = std::move(transmits_.front());
    transmits_.pop_front();
    return o;
  }
  if (!events_.empty()) {
    Output o = std::move(events_.front());
    events_.pop_front();
    return o;
  }
  // At least once a second, so a layer without a deadline of its own still gets ticks.
  base::Instant next = now_ + std::chrono::seconds(1);
  // The earliest deadline wins: with now_ at 100 s, ICE due at 130 s and DTLS at 100.4 s, the
  // result is at most 100.4 s.
  if (accepted_) {
    if (auto t = ice_->next_timeout()) {
      next = std::min(next, *t);
    }
    if (dtls_deadline_) {
      next = std::min(next, *dtls_deadline_);
    }
    next = std::min(next, rtp_->next_timeout());
    if (sctp_) {
      next = std::min(next, sctp_->next_timeout());
    }
  }
  return Output(next);
}

// Given only for an accepted video section of a connected session. The Writer holds a plain
// pointer to this object and must not outlive it.
std::optional<Rtc::Writer> Rtc::writer(std::string_view mid) {
  if (!connected_ || fatal_) {
    return std::nullopt;
  }
  if (std::find(video_mids_.begin(), video_mids_.end(), mid) == video_mids_.end()) {
    return std::nullopt;
  }
  return Writer(this, std::string(mid));
}

std::expected<void, Error> Rtc::Writer::request_keyframe() {
  if (!rtc_->rtp_->request_keyframe(mid_)) {
    return std::unexpected(
        Error{Error::Kind::NoStream, fmt::format("no stream known yet for mid {}", mid_)});
  }
  // Moves the request into the transmit queue now instead of at the next input. The call brings no
  // time of its own, so the latest known one serves.
  rtc_->pump(rtc_->now_);
  return {};
}

// sctp_ is tested first because it is null when the offer had no data channel.
bool Rtc::channel_is_open(std::uint16_t id) const {
  return sctp_ && !fatal_ && sctp_->established() && sctp_->is_open(id);
}

std::expected<void, Error> Rtc::channel_write(std::uint16_t id, std::span<const std::uint8_t> bytes,
                                              bool binary) {
  if (!channel_is_open(id)) {
    return std::unexpected(Error{Error::Kind::Channel, "data channel not open"});
  }
  if (!sctp_->send(id, bytes, binary)) {
    return std::unexpected(Error{Error::Kind::Channel, "data channel refused the message"});
  }
  // Carries the new SCTP packets through DTLS into the transmit queue, so the next poll_output can
  // return them.
  pump(now_);
  return {};
}

}  // namespace transport::rtc
