#include "control/testing/conn.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"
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
    bool parks = false;  // a send held back: what follows waits for it
    std::visit(base::overloaded{
                   [&](out::Send& s) { parks = send(std::move(s.message)); },
                   // as the driver writes it
                   [&](out::Log& l) { logs.push_back("control: " + l.text); },
                   [&](out::Audit& a) { audits.emplace_back(a.event, compact(a.fields)); },
                   [&](out::Emit& e) { events.push_back(event_json(e.event)); },
                   [&](out::Offer& offer) { answer(offer); },
                   [&](out::EndMedia&) {
                     if (media != MediaMode::None) {
                       media_calls.push_back("stop");
                     }
                     core.handle_media_ended(media != MediaMode::None && relayed, clock_.now());
                   },
                   [&](out::StopMedia&) { media_calls.push_back("stop"); },
                   [&](out::Audio& au) { media_calls.push_back(au.on ? "audio on" : "audio off"); },
                   [&](out::VideoRegion& r) {
                     media_calls.push_back(r.region ? fmt::format("region {} {} {} {}", r.region->x,
                                                                  r.region->y, r.region->width,
                                                                  r.region->height)
                                                    : "region none");
                   },
                   [&](out::LinkPaired&) { ++link_paired; },
                   [&](out::StartHold& h) { holds.emplace_back(h.conn, h.until, h.ends_base); },
                   [&](out::Done& d) { done = d; },
               },
               *o);
    if (parks) {
      return;
    }
  }
}

bool Conn::send(protocol::Message m) {
  const std::string type(protocol::type_name(m));
  sent.push_back(std::move(m));
  if (parked && *parked == type) {
    send_parked_ = true;
    return true;
  }
  core.handle_sent(
      failing.contains(type) ? std::optional(session::End::Disconnected) : std::nullopt,
      clock_.now());
  return false;
}

void Conn::answer(const out::Offer& offer) {
  media_calls.push_back("offer " + offer.sdp);
  switch (media) {
    case MediaMode::Answer:
      core.handle_offer({OfferReply("v=0\r\ns=answer\r\n"), false}, clock_.now());
      break;
    case MediaMode::Error:
      core.handle_offer(
          {OfferReply(std::unexpected(Error{Error::Kind::MediaRefused, "the media side failed"})),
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
