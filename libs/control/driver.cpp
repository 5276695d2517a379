// The Asio drivers of the presenter core and of a seat's hold: they wait for
// the link, the room's signals and the core's deadline, feed one input at a
// time and carry out what the core gives back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "async/first_ready.hpp"
#include "control/presenter.hpp"

namespace control::server {

using session::End;
namespace asio = boost::asio;

async::Task<Received> Control::recv() {
  auto sig = async::WakeSignal::create();
  listen(sig);
  for (;;) {
    if (auto r = poll()) {
      co_return std::move(*r);
    }
    co_await sig->wait();
  }
}

async::Task<Received> recv_until(base::Instant deadline, Control& link) {
  auto sig = async::WakeSignal::create();
  link.listen(sig);
  for (;;) {
    if (auto r = link.poll()) {
      co_return std::move(*r);
    }
    if (!co_await sig->wait_until(deadline)) {
      // A message that arrived with the deadline still counts.
      if (auto r = link.poll()) {
        co_return std::move(*r);
      }
      co_return std::unexpected(End::PairingTimeout);
    }
  }
}

namespace {

// The room's signals a running session listens to.
struct Signals {
  async::Watch<Shared::View>::Receiver view;
  async::Watch<std::uint64_t>::Receiver ends;
  async::Watch<std::uint64_t>::Receiver supersede;
};

// Feeds the core one input that is ready, looking first at a random one of
// the sources so that none is preferred. False when none was ready.
bool feed_one(Presenter& core, Control& link, Signals* signals, unsigned first, base::Instant now) {
  constexpr unsigned kSources = 5;
  const auto feed = [&](std::size_t source) {
    switch (source) {
      case 0:
        if (auto r = link.poll()) {
          core.handle_message(std::move(*r), now);
          return true;
        }
        return false;
      case 1:
        if (now >= core.next_timeout()) {
          core.handle_timeout(now);
          return true;
        }
        return false;
      case 2:
        if (signals->ends.changed()) {
          (void)signals->ends.get_and_mark();
          core.handle_room_ended(now);
          return true;
        }
        return false;
      case 3:
        if (signals->supersede.changed()) {
          (void)signals->supersede.get_and_mark();
          core.handle_superseded(now);
          return true;
        }
        return false;
      default:
        if (signals->view.changed()) {
          core.handle_view(signals->view.get_and_mark(), now);
          return true;
        }
        return false;
    }
  };
  // While pairing, a message that is there wins over the deadline.
  return signals ? async::feed_first_ready(kSources, first, feed)
                 : async::feed_first_ready(2, 0, feed);
}

unsigned draw(const pairing::RandomSource& random) {
  std::uint8_t b[1] = {0};
  (void)random(b);
  return b[0];
}

void carry_out(const Server& server, const Output& o) {
  const auto media = server.media();
  if (const auto* l = std::get_if<out::Log>(&o)) {
    server.log(l->line);
  } else if (const auto* a = std::get_if<out::Audit>(&o)) {
    server.record(a->event, a->fields);
  } else if (const auto* e = std::get_if<out::Emit>(&o)) {
    server.emit(e->event);
  } else if (std::holds_alternative<out::StopMedia>(o)) {
    if (media) {
      media->stop();
    }
  } else if (const auto* au = std::get_if<out::Audio>(&o)) {
    if (media) {
      media->audio(au->on);
    }
  } else if (const auto* r = std::get_if<out::VideoRegion>(&o)) {
    if (media) {
      media->video_region(r->region);
    }
  }
}

async::Task<void> hold_task(std::shared_ptr<Server> server, std::uint64_t conn,
                            base::Instant until) {
  Hold hold(server->room(), conn, until);
  auto ends = server->shared()->ends_signal();
  auto sig = async::WakeSignal::create();
  ends.listen(sig);
  while (!hold.done()) {
    if (ends.changed()) {
      hold.handle_room_ended(server->now());
    } else if (server->now() >= until) {
      hold.handle_timeout(server->now());
    } else if (ends.writer_gone()) {
      // No writer will wake the watch again: only the deadline is left to wait for.
      co_await async::sleep_until(until);
    } else {
      (void)co_await sig->wait_until(until);
    }
  }
  while (auto o = hold.poll_output()) {
    carry_out(*server, *o);
  }
}

}  // namespace

void Server::expire_later(const boost::asio::any_io_executor& ex, std::uint64_t conn,
                          base::Instant until) {
  asio::co_spawn(ex, hold_task(shared_from_this(), conn, until), asio::detached);
}

namespace {

// Runs the core to its end over the link, carrying out what it gives.
async::Task<Outcome> drive(Server& server, Presenter& core, Control& link, IpAddress room) {
  auto ex = co_await asio::this_coro::executor;
  auto sig = async::WakeSignal::create();
  link.listen(sig);
  std::optional<Signals> signals;
  bool relayed = false;
  for (;;) {
    while (auto o = core.poll_output()) {
      if (auto* s = std::get_if<out::Send>(&*o)) {
        const auto failed = co_await link.send(s->message);
        core.handle_sent(failed, server.now());
      } else if (auto* offer = std::get_if<out::Offer>(&*o)) {
        auto m = server.media();
        if (!m) {
          core.handle_offer(OfferOutcome{std::nullopt, true}, server.now());
          continue;
        }
        auto [tx, rx] = async::oneshot<OfferReply>();
        m->offer(std::move(offer->sdp), room, std::move(offer->codecs), std::move(tx));
        std::optional<OfferReply> got;
        const auto status = co_await rx.receive_until(core.next_timeout(), got);
        if (status == async::OneShotStatus::Pending) {
          // The core acts on a timeout only at or after its deadline.
          core.handle_timeout(std::max(server.now(), core.next_timeout()));
        } else {
          core.handle_offer(OfferOutcome{std::move(got), false}, server.now());
        }
      } else if (std::holds_alternative<out::EndMedia>(*o)) {
        if (auto m = server.media()) {
          relayed = m->relayed();  // before stop(), which forgets the session's path
          m->stop();
        }
        core.handle_media_ended(relayed, server.now());
      } else if (std::holds_alternative<out::LinkPaired>(*o)) {
        link.paired(server.media());
      } else if (auto* h = std::get_if<out::StartHold>(&*o)) {
        server.expire_later(ex, h->conn, h->until);
      } else if (auto* d = std::get_if<out::Done>(&*o)) {
        co_return Outcome{d->end, relayed, d->quiet, d->left_out};
      } else {
        carry_out(server, *o);
      }
    }
    if (core.in_session() && !signals) {
      // Sizes already known go out at once; earlier end-session requests and
      // resumes don't count.
      signals.emplace(Signals{server.shared()->view_signal(false), server.shared()->ends_signal(),
                              server.room().supersede_signal()});
      signals->view.listen(sig);
      signals->ends.listen(sig);
      signals->supersede.listen(sig);
      // The room may have ended the session after it began and before the
      // watch was taken: that end counts too.
      if (signals->ends.get() != core.ends_base()) {
        core.handle_room_ended(server.now());
        continue;
      }
    }
    const unsigned first = signals ? draw(server.random()) : 0;
    if (!feed_one(core, link, signals ? &*signals : nullptr, first, server.now())) {
      (void)co_await sig->wait_until(core.next_timeout());
    }
  }
}

}  // namespace

async::Task<Outcome> Server::presenter(Control& link, std::vector<std::uint8_t> binding,
                                       std::optional<Room::Permit> permit, session::Session session,
                                       IpAddress ip, IpAddress room,
                                       std::optional<std::vector<std::uint8_t>> browser) {
  auto self = shared_from_this();
  std::optional<base::Instant> hello_by;
  if (!browser) {
    hello_by = base::saturating_add(session.created(), kHelloLimit);
  }
  Presenter core(Context{*room_, *shared_, ip, room, std::move(binding), std::move(browser),
                         std::move(permit), hello_by, hold_, runtime_.random},
                 session);
  std::string failure;
  try {
    co_return co_await drive(*this, core, link, room);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Nothing that went wrong here may keep the room taken: the permit goes
  // with the core, the room and its seat are freed if this presenter holds
  // them, and a running session is ended for the media side and the display.
  log(fmt::format("control: {}: presenter task failed: {}", ip.to_string(), failure));
  if (core.in_session()) {
    if (auto m = media()) {
      m->stop();
    }
    emit(Event{Event::Ended{End::ProtocolError}});
  }
  room_->abandon(core.conn());
  co_return Outcome{End::ProtocolError, false, false, 0};
}

}  // namespace control::server
