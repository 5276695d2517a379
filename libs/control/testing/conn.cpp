/*
 * Feeds inputs to a presenter core at the fake clock's instant and carries out what the core gives
 * back. feed() hands one input to the core and then runs drain(), which polls the outputs in
 * order, records them and plays the link and the media side. send() and answer() report their
 * outcome straight to the core, not through feed(), so the loop already running in drain() picks
 * up the outputs that follow. A send or a media end that is held back ends that loop early and
 * leaves later outputs in the core.
 */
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

// core is declared before clock_ and so is built first; the session's start is therefore read from
// the parameter `clock`, as clock_ is not bound yet.
Conn::Conn(Room& room, Shared& shared, base::FakeClock& clock, ConnOptions o)
    : core(Context{room, shared, o.ip, o.ip, std::move(o.binding), std::move(o.browser),
                   std::move(o.permit), o.hello_by, o.hold, std::move(o.random)},
           session::Session(shared.timeouts(), clock.now())),
      clock_(clock) {}

void Conn::feed(Input input) {
  core.handle_input(std::move(input), clock_.now());
  drain();
}

void Conn::message(protocol::Message m) { feed(in::Message{std::move(m)}); }

void Conn::link_end(session::End e) { feed(in::Message{std::unexpected(e)}); }

void Conn::room_ended() { feed(in::RoomEnded{}); }

void Conn::superseded() { feed(in::Superseded{}); }

void Conn::view(Shared::View v) { feed(in::View{v}); }

// Steps from deadline to deadline instead of jumping to the end: with d = 10 s and a deadline in 4
// s the clock moves 4 s, a Timeout is fed and the next deadline is asked for; if that lies past
// the target, the clock moves the last 6 s. An overdue deadline is fed without moving the clock.
// Once the core is done or something is held back no more timeouts are fed, but the clock still
// reaches the target.
void Conn::advance(base::Duration d) {
  const base::Instant target = clock_.now() + d;
  while (!done && !send_parked_ && !media_end_parked_) {
    const base::Instant due = core.next_timeout();
    if (due > target) {
      break;
    }
    if (due > clock_.now()) {
      clock_.advance(due - clock_.now());
    }
    feed(in::Timeout{});
  }
  if (target > clock_.now()) {
    clock_.advance(target - clock_.now());
  }
}

void Conn::release_send(std::optional<session::End> failed) {
  // Cleared before feeding: the drain inside feed() may send another message of the parked type,
  // and the flag set for that one must survive.
  send_parked_ = false;
  feed(in::Sent{failed});
}

void Conn::drain() {
  while (auto o = core.poll_output()) {
    bool parks = false;  // a send or the media's end held back: what follows waits for it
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
                     if (park_media_end) {
                       media_end_parked_ = true;
                       parks = true;
                       return;
                     }
                     core.handle_input(in::MediaEnded{media != MediaMode::None && relayed},
                                       clock_.now());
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
  // The type is taken before the message is moved into `sent`. A message is listed there even when
  // it then fails or is held back. A type in both `parked` and `failing` is held back, and
  // release_send() gives its outcome.
  const std::string type(protocol::type_name(m));
  sent.push_back(std::move(m));
  if (parked && *parked == type) {
    send_parked_ = true;
    return true;
  }
  core.handle_input(
      in::Sent{failing.contains(type) ? std::optional(session::End::Disconnected) : std::nullopt},
      clock_.now());
  return false;
}

void Conn::answer(const out::Offer& offer) {
  media_calls.push_back("offer " + offer.sdp);
  switch (media) {
    case MediaMode::Answer:
      core.handle_input(in::Offered{OfferReply("v=0\r\ns=answer\r\n"), false}, clock_.now());
      break;
    case MediaMode::Error:
      core.handle_input(in::Offered{OfferReply(std::unexpected(
                                        Error{Error::Kind::MediaRefused, "the media side failed"})),
                                    false},
                        clock_.now());
      break;
    case MediaMode::Drop:
      core.handle_input(in::Offered{std::nullopt, false}, clock_.now());
      break;
    case MediaMode::None:
      // Drop and None both give no reply; the second field is what lets the core tell them apart.
      core.handle_input(in::Offered{std::nullopt, true}, clock_.now());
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
