#include "control/testing/conn.hpp"

#include <fmt/format.h>

#include "control/testing/doubles.hpp"

namespace control::server::testing {

namespace {
std::string compact(const json::Value& v) {
  json::Writer w;
  w.value(v);
  return w.take();
}
}  // namespace

Conn::Conn(Room& room, Shared& shared, base::FakeClock& clock, ConnOptions o)
    : core(Context{room, shared, o.ip, o.ip, std::move(o.binding), std::move(o.browser),
                   std::move(o.permit), o.hello_by, o.hold, std::move(o.random)},
           session::Session(shared.timeouts(), clock.now())),
      clock_(clock) {}

void Conn::message(protocol::Message m) {
  core.handle_message(std::move(m), clock_.now());
  drain();
}

void Conn::link_end(session::End e) {
  core.handle_message(std::unexpected(e), clock_.now());
  drain();
}

void Conn::room_ended() {
  core.handle_room_ended(clock_.now());
  drain();
}

void Conn::superseded() {
  core.handle_superseded(clock_.now());
  drain();
}

void Conn::view(Shared::View v) {
  core.handle_view(v, clock_.now());
  drain();
}

void Conn::advance(base::Duration d) {
  const base::Instant target = clock_.now() + d;
  while (!done && !send_parked_) {
    const base::Instant due = core.next_timeout();
    if (due > target) {
      break;
    }
    if (due > clock_.now()) {
      clock_.advance(due - clock_.now());
    }
    core.handle_timeout(clock_.now());
    drain();
  }
  if (target > clock_.now()) {
    clock_.advance(target - clock_.now());
  }
}

void Conn::release_send(std::optional<session::End> failed) {
  send_parked_ = false;
  core.handle_sent(failed, clock_.now());
  drain();
}

void Conn::drain() {
  while (auto o = core.poll_output()) {
    if (auto* s = std::get_if<out::Send>(&*o)) {
      sent.push_back(s->message);
      const std::string type(protocol::type_name(s->message));
      if (parked && *parked == type) {
        send_parked_ = true;
        return;
      }
      core.handle_sent(
          failing.contains(type) ? std::optional(session::End::Disconnected) : std::nullopt,
          clock_.now());
    } else if (auto* l = std::get_if<out::Log>(&*o)) {
      logs.push_back(l->line);
    } else if (auto* a = std::get_if<out::Audit>(&*o)) {
      audits.emplace_back(a->event, compact(a->fields));
    } else if (auto* e = std::get_if<out::Emit>(&*o)) {
      events.push_back(event_json(e->event));
    } else if (auto* offer = std::get_if<out::Offer>(&*o)) {
      media_calls.push_back("offer " + offer->sdp);
      switch (media) {
        case MediaMode::Answer:
          core.handle_offer({OfferReply("v=0\r\ns=answer\r\n"), false}, clock_.now());
          break;
        case MediaMode::Error:
          core.handle_offer({OfferReply(std::unexpected(
                                 Error{Error::Kind::MediaRefused, "the media side failed"})),
                             false},
                            clock_.now());
          break;
        case MediaMode::Drop:
          core.handle_offer({std::nullopt, false}, clock_.now());
          break;
        case MediaMode::None:
          core.handle_offer({std::nullopt, true}, clock_.now());
          break;
        case MediaMode::Never:
          break;  // the offer's deadline decides
      }
    } else if (std::holds_alternative<out::EndMedia>(*o)) {
      if (media != MediaMode::None) {
        media_calls.push_back("stop");
      }
      core.handle_media_ended(media != MediaMode::None && relayed, clock_.now());
    } else if (std::holds_alternative<out::StopMedia>(*o)) {
      media_calls.push_back("stop");
    } else if (auto* au = std::get_if<out::Audio>(&*o)) {
      media_calls.push_back(au->on ? "audio on" : "audio off");
    } else if (auto* r = std::get_if<out::VideoRegion>(&*o)) {
      media_calls.push_back(r->region
                                ? fmt::format("region {} {} {} {}", r->region->x, r->region->y,
                                              r->region->width, r->region->height)
                                : "region none");
    } else if (std::holds_alternative<out::LinkPaired>(*o)) {
      ++link_paired;
    } else if (auto* h = std::get_if<out::StartHold>(&*o)) {
      holds.emplace_back(h->conn, h->until);
    } else if (auto* d = std::get_if<out::Done>(&*o)) {
      done = *d;
    }
  }
}

std::vector<std::string> Conn::sent_types() const {
  std::vector<std::string> out;
  for (const auto& m : sent) {
    out.emplace_back(protocol::type_name(m));
  }
  return out;
}

std::vector<std::string> Conn::audits_of(std::string_view event) const {
  std::vector<std::string> out;
  for (const auto& [e, f] : audits) {
    if (e == event) {
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace control::server::testing
