// The session of a paired presenter in the presenter core: its time limits,
// offers, share state, audio and region.
#include <fmt/format.h>

#include "base/text.hpp"
#include "control/presenter.hpp"
#include "control/presenter_util.hpp"
#include "pairing/browser.hpp"

namespace control::server {

using session::End;

// Every input of the session is one turn: it starts with the current limits,
// so a settings change reaches running sessions within a tick.
bool Presenter::turn_ends(base::Instant now) {
  session_.set_timeouts(ctx_.shared.timeouts());
  if (auto e = session_.check(now)) {
    end(*e, now);
    return true;
  }
  return false;
}

void Presenter::on_message(protocol::Message m, base::Instant now) {
  if (auto* offer = std::get_if<protocol::Offer>(&m)) {
    on_offer(*offer, now);
  } else if (auto* st = std::get_if<protocol::State>(&m)) {
    on_state(st->state, now);
  } else if (auto* au = std::get_if<protocol::Audio>(&m)) {
    log(fmt::format("{}: audio {}", text(ctx_.ip), protocol::debug_name(au->audio)));
    outputs_.emplace_back(out::Audio{au->audio == protocol::OnOff::On});
  } else if (auto* vr = std::get_if<protocol::VideoRegion>(&m)) {
    std::optional<Region> region;
    // An empty region can't be drawn, so it turns the region off.
    if (vr->active && vr->width != 0 && vr->height != 0) {
      region = Region{vr->x, vr->y, vr->width, vr->height};
    }
    outputs_.emplace_back(out::VideoRegion{region});
  } else if (std::holds_alternative<protocol::Heartbeat>(m) ||
             std::holds_alternative<protocol::Unknown>(m)) {
    // hearing it was enough; a newer client's messages mustn't end the session
  } else if (std::holds_alternative<protocol::Bye>(m)) {
    end(End::ClientLeft, now);
  } else {
    log(fmt::format("{}: unexpected {}", text(ctx_.ip), protocol::debug(m)));
    end(End::ProtocolError, now);
  }
}

void Presenter::on_state(protocol::ShareState state, base::Instant now) {
  const auto changed = session_.set_share(state, now);
  if (!changed) {
    end(End::ProtocolError, now);
    return;
  }
  if (!*changed) {
    return;
  }
  const session::State s = **changed;
  log(fmt::format("{}: {}", text(ctx_.ip), session::debug_name(s)));
  json::Value f = conn_ip();
  f.add("state", json::Value::string(base::ascii_lower(session::debug_name(s))));
  audit("state", std::move(f));
  emit(Event{Event::StateChanged{s}});
}

// A browser's offer must carry the mac that binds its DTLS fingerprints to
// the pairing; the media side is asked only then.
void Presenter::on_offer(const protocol::Offer& offer, base::Instant now) {
  if (sdp_binding_) {
    const auto expected =
        pairing::browser::sdp_mac(sdp_binding_->key, false, offer.sdp, sdp_binding_->context);
    // Constant time: a mismatch must not tell how much of the mac was right.
    if (!offer.mac || !expected || !pairing::pake::ct_eq(*expected, offer.mac->bytes)) {
      log(fmt::format("{}: offer failed its check; ended", text(ctx_.ip)));
      audit("sdp_check_failed", conn_ip());
      refuse(protocol::ErrorCode::Other, "The offer failed its check.");
      return;
    }
  }
  outputs_.emplace_back(out::Offer{offer.sdp, ctx_.shared.codecs()});
  awaited_ = Awaited::Offered;
  offer_deadline_ = base::saturating_add(now, kOfferWait);
}

void Presenter::answer(in::Offered outcome) {
  Error error;
  if (outcome.no_media) {
    error.kind = Error::Kind::NoVideo;
  } else if (!outcome.reply) {
    error.kind = Error::Kind::MediaStopped;
  } else if (!*outcome.reply) {
    error = std::move(outcome.reply->error());
  } else {
    protocol::Answer a;
    a.sdp = std::move(**outcome.reply);
    if (sdp_binding_) {
      if (auto mac =
              pairing::browser::sdp_mac(sdp_binding_->key, true, a.sdp, sdp_binding_->context)) {
        a.mac = hex(*mac);
      }
    }
    send(std::move(a), Then::Next);
    return;
  }
  log(fmt::format("{}: no media: {}", text(ctx_.ip), error.text()));
  send(protocol::Error{protocol::ErrorCode::Other, error.text()}, Then::Next);
}

}  // namespace control::server
