#include "transport/rtc/rtc.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>
#include <algorithm>

#include "media_types/codec.hpp"

namespace transport::rtc {
namespace {

constexpr std::size_t kMaxQueuedOutputs = 4096;

std::string random_ice_text(std::size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> raw(n);
  RAND_bytes(raw.data(), int(n));
  std::string out;
  for (auto b : raw) {
    out += kChars[b & 63];
  }
  return out;
}

template <typename T>
T random_value() {
  T v{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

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

std::optional<std::string> bad_candidate(const IpAddr& ip) {
  bool bad = ip.unspecified();
  if (!ip.v6) {
    const auto& b = ip.bytes;
    bad = bad || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) ||
          (b[0] & 0xF0) == 0xE0 || (b[0] == 169 && b[1] == 254);
  } else {
    bad = bad || ip.bytes[0] == 0xFF;
  }
  if (!bad) {
    return std::nullopt;
  }
  return fmt::format("ICE bad candidate: invalid ip {}", ip.to_string());
}

std::expected<std::unique_ptr<Rtc>, std::string> Rtc::create(Config config, base::Instant now) {
  std::unique_ptr<Rtc> r(new Rtc);
  r->config_ = std::move(config);
  r->now_ = now;
  auto cert = Certificate::generate();
  if (!cert) {
    return std::unexpected(cert.error());
  }
  r->cert_ = *cert;
  r->ufrag_ = random_ice_text(8);
  r->pwd_ = random_ice_text(24);
  r->session_id_ = random_value<std::uint64_t>() >> 2;
  return r;
}

Rtc::~Rtc() = default;

std::expected<void, std::string> Rtc::add_local_candidate(const SocketAddr& addr) {
  if (auto why = bad_candidate(addr.ip)) {
    return std::unexpected(*why);
  }
  candidate_ = addr;
  return {};
}

std::expected<std::string, std::string> Rtc::accept_offer(const sdp::SessionDescription& offer) {
  if (accepted_) {
    return std::unexpected("an offer was already accepted");
  }
  if (!candidate_) {
    return std::unexpected("no local candidate");
  }
  if (!config_.ice_lite) {
    return std::unexpected("only ICE lite is supported");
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
  rc.local_ssrc = random_value<std::uint32_t>() | 1;
  rc.transport_cc = false;
  std::optional<std::uint8_t> opus;
  for (auto& a : answer->accepted) {
    if (a.kind == sdp::Kind::Application) {
      continue;
    }
    const auto& m = offer.media[a.index];
    rtp::Section s;
    s.mid = a.mid;
    s.audio = a.kind == sdp::Kind::Audio;
    s.ext = extension_ids(a.extensions);
    s.ssrcs = m.ssrcs;
    s.fid = m.fid;
    s.nack = std::any_of(a.video.begin(), a.video.end(), [](auto& n) { return n.nack; });
    s.pli = std::any_of(a.video.begin(), a.video.end(), [](auto& n) { return n.pli; });
    rc.sections.push_back(std::move(s));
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
        bool known = std::any_of(rc.video.begin(), rc.video.end(),
                                 [&](const rtp::VideoPayload& p) { return p.pt == n.pt; });
        if (!known) {
          rc.video.push_back(rtp::VideoPayload{n.pt, n.rtx_pt, *codec});
        }
      }
    }
  }
  rc.opus_pt = opus.value_or(111);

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
      return std::unexpected(assoc.error());
    }
    sctp_ = std::move(*assoc);
  }
  accepted_ = true;
  return std::move(answer->text);
}

void Rtc::heard_from(const SocketAddr& source, base::Instant now) {
  ice_->heard_from(source, now);
  for (auto s : ice_->take_changes()) {
    push(IceStateChanged{s});
  }
}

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

std::expected<void, std::string> Rtc::handle_input(const Datagram& d) {
  if (!accepted_) {
    return std::unexpected("no offer accepted yet");
  }
  if (fatal_) {
    return std::unexpected(*fatal_);
  }
  now_ = std::max(now_, d.now);
  if (d.bytes.empty()) {
    return std::unexpected("empty datagram");
  }
  const std::uint8_t first = d.bytes[0];
  if (first <= 3) {
    auto m = stun::parse(d.bytes);
    if (!m) {
      return std::unexpected("STUN: malformed message");
    }
    auto response = ice_->handle(*m, d.source, d.now);
    for (auto s : ice_->take_changes()) {
      push(IceStateChanged{s});
    }
    if (!response) {
      return std::unexpected("STUN: not a binding request for us");
    }
    if (transmits_.size() < kMaxQueuedOutputs) {
      transmits_.push_back(Transmit{d.source, std::move(*response)});
    }
    return {};
  }
  // Everything else only from an address that proved it knows our password.
  if (!ice_->validated(d.source)) {
    return std::unexpected("datagram from an unchecked address");
  }
  if (first >= 20 && first <= 63) {
    if (dtls_->handle_datagram(d.bytes)) {
      heard_from(d.source, d.now);
    }
    pump(d.now);
    return {};
  }
  if (first >= 128 && first <= 191) {
    if (!srtp_) {
      return std::unexpected("SRTP not ready");
    }
    if (d.bytes.size() < 4) {
      return std::unexpected("RTP: too short");
    }
    scratch_.assign(d.bytes.begin(), d.bytes.end());
    const bool rtcp = d.bytes[1] >= 192 && d.bytes[1] <= 223;
    if (rtcp) {
      auto n = srtp_->unprotect_rtcp(scratch_);
      if (!n) {
        return std::unexpected("SRTCP: unprotect failed");
      }
      heard_from(d.source, d.now);
      rtp_->on_rtcp(std::span(scratch_).first(*n), d.now);
    } else {
      auto n = srtp_->unprotect_rtp(scratch_);
      if (!n) {
        return std::unexpected("SRTP: unprotect failed");
      }
      heard_from(d.source, d.now);
      rtp_->on_rtp(std::span(scratch_).first(*n), d.now);
    }
    pump(d.now);
    return {};
  }
  return std::unexpected("datagram of unknown kind");
}

std::expected<void, std::string> Rtc::handle_timeout(base::Instant now) {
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
  if (dtls_deadline_ && now >= *dtls_deadline_) {
    dtls_deadline_.reset();
    dtls_->handle_timeout();
  }
  rtp_->handle_timeout(now);
  if (sctp_) {
    sctp_->handle_timeout(now);
  }
  pump(now);
  if (fatal_) {
    return std::unexpected(*fatal_);
  }
  return {};
}

void Rtc::pump(base::Instant now) {
  if (dtls_->failure()) {
    fatal_ = dtls_->failure();
  }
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
  auto left = dtls_->timeout();
  dtls_deadline_ =
      left ? std::optional(now + std::chrono::duration_cast<base::Duration>(*left)) : std::nullopt;

  while (auto media = rtp_->poll_media()) {
    push(std::move(*media));
  }
  while (auto rtcp = rtp_->poll_rtcp(now)) {
    if (!srtp_) {
      continue;
    }
    if (auto sealed = srtp_->protect_rtcp(*rtcp)) {
      send(std::move(*sealed));
    }
  }
}

std::expected<Output, std::string> Rtc::poll_output() {
  if (fatal_) {
    return std::unexpected(*fatal_);
  }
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
  base::Instant next = now_ + std::chrono::seconds(1);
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

std::optional<Rtc::Writer> Rtc::writer(std::string_view mid) {
  if (!connected_ || fatal_) {
    return std::nullopt;
  }
  if (std::find(video_mids_.begin(), video_mids_.end(), mid) == video_mids_.end()) {
    return std::nullopt;
  }
  return Writer(this, std::string(mid));
}

std::expected<void, std::string> Rtc::Writer::request_keyframe() {
  if (!rtc_->rtp_->request_keyframe(mid_)) {
    return std::unexpected(fmt::format("no stream known yet for mid {}", mid_));
  }
  rtc_->pump(rtc_->now_);
  return {};
}

bool Rtc::channel_is_open(std::uint16_t id) const {
  return sctp_ && !fatal_ && sctp_->established() && sctp_->is_open(id);
}

std::expected<void, std::string> Rtc::channel_write(std::uint16_t id,
                                                    std::span<const std::uint8_t> bytes,
                                                    bool binary) {
  if (!channel_is_open(id)) {
    return std::unexpected("data channel not open");
  }
  if (!sctp_->send(id, bytes, binary)) {
    return std::unexpected("data channel refused the message");
  }
  pump(now_);
  return {};
}

}  // namespace transport::rtc
