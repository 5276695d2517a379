// The Asio drivers of the presenter core and of a seat's hold: they wait for
// the link, the room's signals and the core's deadline, feed one input at a
// time and carry out what the core gives back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "async/first_ready.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/system.hpp"
#include "control/presenter.hpp"
#include "control/tasks.hpp"

namespace control::server {

using session::End;
namespace asio = boost::asio;

async::Task<Received> Link::recv() {
  auto sig = async::WakeSignal::create();
  listen(sig);
  for (;;) {
    if (auto r = poll()) {
      co_return std::move(*r);
    }
    co_await sig->wait();
  }
}

async::Task<Received> recv_until(base::Instant deadline, Link& link) {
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

// Where the core's inputs come from while nothing is awaited. While pairing
// only the first two count, in this order: a message that is there wins over
// the deadline.
enum Source : std::size_t { kLink, kDeadline, kRoomEnd, kSupersede, kView, kSources };
constexpr std::size_t kPairingSources = kDeadline + 1;

// Feeds the core the input of `source` when one is ready there.
bool feed(Presenter& core, Link& link, Signals* signals, std::size_t source, base::Instant now) {
  switch (source) {
    case kLink:
      if (auto r = link.poll()) {
        core.handle_input(in::Message{std::move(*r)}, now);
        return true;
      }
      return false;
    case kDeadline:
      if (now >= core.next_timeout()) {
        core.handle_input(in::Timeout{}, now);
        return true;
      }
      return false;
    case kRoomEnd:
      if (signals->ends.changed()) {
        (void)signals->ends.get_and_mark();
        core.handle_input(in::RoomEnded{}, now);
        return true;
      }
      return false;
    case kSupersede:
      if (signals->supersede.changed()) {
        (void)signals->supersede.get_and_mark();
        core.handle_input(in::Superseded{}, now);
        return true;
      }
      return false;
    case kView:
      if (signals->view.changed()) {
        core.handle_input(in::View{signals->view.get_and_mark()}, now);
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Feeds the core one input that is ready, looking first at a random one of
// the session's sources so that none is preferred. False when none was ready.
bool feed_one(Presenter& core, Link& link, Signals* signals, unsigned first, base::Instant now) {
  const auto one = [&](std::size_t source) { return feed(core, link, signals, source, now); };
  return signals ? async::feed_first_ready(kSources, first, one)
                 : async::feed_first_ready(kPairingSources, 0, one);
}

// Carries out what needs neither the link nor an answer to the core: all a
// hold gives, and part of what a presenter gives.
struct CarryOutNow {
  const Server& server;
  void operator()(const out::Log& l) const { base::log("control", l.text); }
  void operator()(const out::Audit& a) const { server.record(a.event, a.fields); }
  void operator()(const out::Emit& e) const { server.emit(e.event); }
  void operator()(const out::StopMedia&) const {
    if (auto m = server.media()) {
      m->stop();
    }
  }
  void operator()(const out::Audio& a) const {
    if (auto m = server.media()) {
      m->audio(a.on);
    }
  }
  void operator()(const out::VideoRegion& r) const {
    if (auto m = server.media()) {
      m->video_region(r.region);
    }
  }
};

async::Task<void> hold_task(std::shared_ptr<Server> server, out::StartHold start) {
  Hold hold(server->room(), start);
  const base::Instant until = hold.next_timeout();
  auto ends = server->shared()->ends_signal();
  auto sig = async::WakeSignal::create();
  ends.listen(sig);
  // Read once listening: a press from now on wakes the hold, and one the
  // session never saw (it may have come before the hold began) shows in the count.
  hold.handle_room_ends(ends.get_and_mark(), server->now());
  while (!hold.done()) {
    if (ends.changed()) {
      hold.handle_room_ends(ends.get_and_mark(), server->now());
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
    std::visit(CarryOutNow{*server}, *o);
  }
}

}  // namespace

void Server::expire_later(const Spawn& spawn, std::uint64_t conn, base::Instant until,
                          std::uint64_t ends_base) {
  spawn(hold_task(shared_from_this(), out::StartHold{conn, until, ends_base}));
}

namespace {

// Runs one presenter core to its end over its link.
class Driver {
 public:
  Driver(Server& server, Presenter& core, Link& link, IpAddress room, Spawn spawn)
      : server_(server), core_(core), link_(link), room_(room), spawn_(std::move(spawn)) {}

  async::Task<Outcome> run();

 private:
  // Carries out one output; the outcome when it is Done.
  async::Task<std::optional<Outcome>> carry_out(Output o);
  async::Task<void> send(protocol::Message m);
  async::Task<void> offer(out::Offer o);
  void end_media();
  // The session's signals, taken when it begins; false when the room ended
  // the session before.
  bool watch_signals(const std::shared_ptr<async::WakeSignal>& sig);

  Server& server_;
  Presenter& core_;
  Link& link_;
  IpAddress room_;
  Spawn spawn_;
  std::optional<Signals> signals_;
  bool relayed_ = false;
};

async::Task<std::optional<Outcome>> Driver::carry_out(Output o) {
  std::optional<Outcome> done;
  // One case per output: an output nobody carries out doesn't compile.
  async::Task<void> work =
      std::visit(base::overloaded{
                     [&](out::Send& s) { return send(std::move(s.message)); },
                     [&](out::Offer& of) { return offer(std::move(of)); },
                     [&](out::EndMedia&) {
                       end_media();
                       return async::nothing_to_await();
                     },
                     [&](out::LinkPaired&) {
                       link_.paired(server_.media());
                       return async::nothing_to_await();
                     },
                     [&](out::StartHold& h) {
                       server_.expire_later(spawn_, h.conn, h.until, h.ends_base);
                       return async::nothing_to_await();
                     },
                     [&](out::Done& d) {
                       done = Outcome{d.end, relayed_, d.quiet, d.left_out};
                       return async::nothing_to_await();
                     },
                     [&](const auto& immediate) {
                       CarryOutNow{server_}(immediate);
                       return async::nothing_to_await();
                     },
                 },
                 o);
  co_await std::move(work);
  co_return done;
}

async::Task<void> Driver::send(protocol::Message m) {
  const auto failed = co_await link_.send(m);
  // A send cut short by the task's cancellation is no end of the link: the
  // presenter goes without a word.
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  core_.handle_input(in::Sent{failed}, server_.now());
}

async::Task<void> Driver::offer(out::Offer o) {
  auto m = server_.media();
  if (!m) {
    core_.handle_input(in::Offered{std::nullopt, true}, server_.now());
    co_return;
  }
  auto [tx, rx] = async::oneshot<OfferReply>();
  m->offer(std::move(o.sdp), room_, std::move(o.codecs), std::move(tx));
  std::optional<OfferReply> got;
  const auto status = co_await rx.receive_until(core_.next_timeout(), got);
  if (status == async::OneShotStatus::Pending) {
    // The core acts on a timeout only at or after its deadline.
    core_.handle_input(in::Timeout{}, std::max(server_.now(), core_.next_timeout()));
  } else {
    core_.handle_input(in::Offered{std::move(got), false}, server_.now());
  }
}

void Driver::end_media() {
  if (auto m = server_.media()) {
    relayed_ = m->relayed();  // before stop(), which forgets the session's path
    m->stop();
  }
  core_.handle_input(in::MediaEnded{relayed_}, server_.now());
}

bool Driver::watch_signals(const std::shared_ptr<async::WakeSignal>& sig) {
  // Sizes already known go out at once; earlier end-session requests and
  // resumes don't count.
  signals_.emplace(Signals{server_.shared()->view_signal(false), server_.shared()->ends_signal(),
                           server_.room().supersede_signal()});
  signals_->view.listen(sig);
  signals_->ends.listen(sig);
  signals_->supersede.listen(sig);
  // The room may have ended the session after it began and before the watch
  // was taken: that end counts too.
  return signals_->ends.get() == core_.ends_base();
}

async::Task<Outcome> Driver::run() {
  auto sig = async::WakeSignal::create();
  link_.listen(sig);
  for (;;) {
    while (auto o = core_.poll_output()) {
      if (auto done = co_await carry_out(std::move(*o))) {
        co_return std::move(*done);
      }
    }
    if (core_.in_session() && !signals_ && !watch_signals(sig)) {
      core_.handle_input(in::RoomEnded{}, server_.now());
      continue;
    }
    const unsigned first =
        signals_ ? base::random_value<std::uint8_t>(server_.random()).value_or(0) : 0;
    if (!feed_one(core_, link_, signals_ ? &*signals_ : nullptr, first, server_.now())) {
      (void)co_await sig->wait_until(core_.next_timeout());
    }
  }
}

}  // namespace

async::Task<Outcome> Server::presenter(Link& link, std::vector<std::uint8_t> binding,
                                       std::optional<Room::Permit> permit, session::Session session,
                                       IpAddress ip, IpAddress room,
                                       std::optional<std::vector<std::uint8_t>> browser,
                                       Spawn spawn) {
  auto self = shared_from_this();
  std::optional<base::Instant> hello_by;
  if (!browser) {
    hello_by = base::saturating_add(session.created(), kHelloLimit);
  }
  Presenter core(Context{*room_, *shared_, ip, room, std::move(binding), std::move(browser),
                         std::move(permit), hello_by, hold_, runtime_.random},
                 session);
  if (!spawn) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    spawn = [ex](async::Task<void> task) { asio::co_spawn(ex, std::move(task), asio::detached); };
  }
  std::string failure;
  std::exception_ptr thrown;
  try {
    Driver driver(*this, core, link, room, std::move(spawn));
    co_return co_await driver.run();
  } catch (const std::exception& e) {
    failure = e.what();
    thrown = std::current_exception();
  }
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    // The thread stops: the presenter goes as if the process had ended, and
    // only the room's own state of it is given back.
    room_->abandon(core.conn());
    std::rethrow_exception(thrown);
  }
  // Nothing that went wrong here may keep the room taken: the permit goes
  // with the core, the room and its seat are freed if this presenter holds
  // them, and a running session is ended for the media side and the display.
  base::log("control", fmt::format("{}: presenter task failed: {}", ip.to_string(), failure));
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
