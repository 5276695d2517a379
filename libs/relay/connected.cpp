// The connected loop: six sources served one at a time from a random start,
// status reports, keep-alive, browser-session routing and group settings.
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <map>

#include "async/runtime.hpp"
#include "base/version.hpp"
#include "relay/forward.hpp"
#include "relay/inner.hpp"
#include "relay/managed.hpp"

namespace relay {

namespace gw = protocol::gateway;
namespace tr = protocol::gateway::to_room;
namespace tg = protocol::gateway::to_gateway;

namespace {

void log_line(const std::string& text) {
  const std::string line = "relay: " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

class Loop {
 public:
  // inner_ is declared first, so it already holds the pointer when presence_ and health_ subscribe
  // through it; the parameter has been moved from by then.
  Loop(std::shared_ptr<Inner> inner, Connection& ws, std::string server, bool sharing)
      : inner_(std::move(inner)),
        ws_(ws),
        reader_(ws),
        server_(std::move(server)),
        sharing_(sharing),
        presence_(inner_->presence.subscribe()),
        health_(inner_->health.subscribe()) {
    auto [tx, rx] = async::channel<gw::ToGateway>();
    queue_tx_ = std::move(tx);
    queue_rx_ = std::move(rx);
  }

  async::Task<SessionResult> run();

 private:
  // What handling one event decided: none goes on.
  using Step = std::optional<SessionResult>;

  async::Task<Step> status(bool mark_presence, bool mark_health);
  async::Task<Step> sent(const gw::ToGateway& m);
  async::Task<Step> on_message(Received got);
  async::Task<Step> on_session_start(const tr::SessionStart& m);
  async::Task<Step> on_wake();
  async::Task<Step> on_tick();
  async::Task<Step> serve(std::size_t source, bool& served);

  std::shared_ptr<Inner> inner_;
  Connection& ws_;
  Reader reader_;
  std::string server_;
  bool sharing_;
  async::Watch<PresenceView>::Receiver presence_;
  async::Watch<std::optional<gw::Health>>::Receiver health_;
  async::Sender<gw::ToGateway> queue_tx_;
  async::Receiver<gw::ToGateway> queue_rx_;
  std::map<std::string, async::Sender<std::string>, std::less<>> sessions_;
  std::optional<core::KeepAlive> keep_alive_;
};

// A failed send becomes the session's error result, which the handlers pass up and run() returns;
// none lets the loop go on.
async::Task<Loop::Step> Loop::sent(const gw::ToGateway& m) {
  if (auto e = co_await send(ws_, m)) {
    co_return Step(SessionResult(std::unexpected(std::move(*e))));
  }
  co_return std::nullopt;
}

// Sends the whole state, not just what changed. A mark flag takes that source's pending change as
// reported; with false the value is only read, so a change still pending is served later with a
// status of its own.
async::Task<Loop::Step> Loop::status(bool mark_presence, bool mark_health) {
  const PresenceView pv = mark_presence ? presence_.get_and_mark() : presence_.get();
  std::optional<gw::Health> health = mark_health ? health_.get_and_mark() : health_.get();
  if (health) {
    managed::fill(inner_->data_dir, *health);
  }
  const gw::ToGateway m =
      tg::Status{pv.first, std::string(base::kVersion), pv.second, std::move(health)};
  co_return co_await sent(m);
}

// Both refusals come before sessions_ is touched, so a refused start leaves an entry already there
// under that id alone. After a start, signals go from sessions_ to the handler, and its output
// comes back through forward() and queue_tx_, to be sent by serve().
async::Task<Loop::Step> Loop::on_session_start(const tr::SessionStart& m) {
  const auto client = core::client_address(m.client_ip);
  auto handler = inner_->handler();
  if (!handler) {
    const gw::ToGateway end = tg::SessionEnd{m.session_id, "unsupported", false};
    co_return co_await sent(end);
  }
  const auto& media = ws_.media_ip();
  if (!media) {
    // The media socket is IPv4: a candidate on the IPv6 route would be
    // answered but never receive anything.
    log_line("browser session refused: no IPv4 address for media beside " +
             ws_.local_ip().to_string() + " on the route to the gateway");
    const gw::ToGateway end = tg::SessionEnd{m.session_id, "unsupported", false};
    co_return co_await sent(end);
  }
  auto [signal_tx, signal_rx] = async::channel<std::string>();
  auto [out_tx, out_rx] = async::channel<gw::SessionOut>();
  // Replacing an entry drops its sender, which closes the old session's signals.
  sessions_.insert_or_assign(m.session_id, std::move(signal_tx));
  auto task = handler->start(m.session_id, client, *media, std::move(signal_rx), std::move(out_tx));
  auto ex = co_await boost::asio::this_coro::executor;
  // Detached, so the loop goes on serving while the browser session runs.
  async::spawn_detached(ex, forward(m.session_id, std::move(out_rx), queue_tx_, std::move(task)),
                        "relay: ", "a browser session's forwarder");
  co_return std::nullopt;
}

async::Task<Loop::Step> Loop::on_message(Received got) {
  // Counted before the kind is looked at, so a gateway that sends only signals or pings keeps the
  // connection alive as well.
  keep_alive_->heard(inner_->clock.now());
  if (!got || !*got) {
    co_return Step(SessionResult(outcome::Lost{}));
  }
  const gw::ToRoom& m = **got;
  if (const auto* s = std::get_if<tr::Sharing>(&m)) {
    sharing_ = s->sharing;
    inner_->touch_sharing(s->sharing);
  } else if (std::holds_alternative<tr::Ping>(m)) {
    const gw::ToGateway pong = tg::Pong{};
    co_return co_await sent(pong);
  } else if (const auto* start = std::get_if<tr::SessionStart>(&m)) {
    co_return co_await on_session_start(*start);
  } else if (const auto* sig = std::get_if<tr::Signal>(&m)) {
    // A signal for an id without an entry is dropped and not answered.
    if (auto it = sessions_.find(sig->session_id); it != sessions_.end()) {
      it->second.try_send(std::string(sig->payload));
    }
  } else if (const auto* end = std::get_if<tr::SessionEnd>(&m)) {
    sessions_.erase(end->session_id);
  } else if (const auto* man = std::get_if<tr::Managed>(&m)) {
    // An error is logged, a value asks the gateway for that background, and an empty result needs
    // nothing more. The status follows in all three cases, unless the request itself can't be
    // sent.
    auto applied =
        managed::apply(inner_->data_dir, man->revision, man->group, man->settings, man->background);
    if (!applied) {
      log_line(applied.error().text());
    } else if (*applied) {
      const gw::ToGateway need = tg::NeedBackground{**applied};
      if (auto stop = co_await sent(need)) {
        co_return stop;
      }
    }
    co_return co_await status(false, false);
  } else if (const auto* bg = std::get_if<tr::Background>(&m)) {
    auto stored = managed::apply_background(inner_->data_dir, bg->sha256, bg->ext, bg->data);
    if (!stored) {
      log_line("managed background: " + stored.error().text());
      co_return std::nullopt;
    }
    co_return co_await status(false, false);
  } else if (const auto* auth = std::get_if<tr::AuthResult>(&m)) {
    co_return Step(SessionResult(stop_for(*inner_, auth->state)));
  }
  co_return std::nullopt;
}

// A session outlives a settings change while its server, the enabled flag and a loadable identity
// still hold; a new enrollment code alone doesn't end it. Otherwise the connection is closed
// before Again is returned, since the run loop goes on at once after that outcome.
async::Task<Loop::Step> Loop::on_wake() {
  const Settings s = inner_->settings();
  if (s.server == server_ && s.enabled && load_identity(inner_->data_dir, server_)) {
    co_return std::nullopt;
  }
  co_await ws_.close();
  co_return Step(SessionResult(outcome::Again{}));
}

async::Task<Loop::Step> Loop::on_tick() {
  if (!keep_alive_->tick(inner_->clock.now())) {
    co_return Step(SessionResult(outcome::Lost{}));
  }
  const gw::ToGateway ping = tg::Ping{};
  if (auto stop = co_await sent(ping)) {
    co_return stop;
  }
  // Sharing is renewed on each tick that got its ping out, not just when the gateway sends a
  // Sharing message.
  if (sharing_) {
    inner_->touch_sharing(true);
  }
  co_return std::nullopt;
}

// Serves `source` when it is ready; `served` tells whether it was.
async::Task<Loop::Step> Loop::serve(std::size_t source, bool& served) {
  // Set ahead of the switch because the ready cases return from inside it; those that find nothing
  // break out to the reset at the end. One call handles at most one event, so each event gets its
  // own random start in run().
  served = true;
  switch (source) {
    case 0:
      if (auto got = reader_.poll()) {
        co_return co_await on_message(std::move(*got));
      }
      break;
    case 1:
      if (auto item = queue_rx_.try_receive()) {
        if (const auto* end = std::get_if<tg::SessionEnd>(&*item)) {
          // A session replaced under the same id must not take its
          // successor's entry with it: only an entry whose session has let
          // its signals go is the ended one.
          auto it = sessions_.find(end->session_id);
          if (it != sessions_.end() && it->second.receiver_gone()) {
            sessions_.erase(it);
          }
        }
        co_return co_await sent(*item);
      }
      break;
    case 2:
      if (presence_.writer_gone()) {
        co_return Step(SessionResult(outcome::Lost{}));
      }
      if (presence_.changed()) {
        co_return co_await status(true, false);
      }
      break;
    case 3:
      if (health_.writer_gone()) {
        co_return Step(SessionResult(outcome::Lost{}));
      }
      if (health_.changed()) {
        co_return co_await status(false, true);
      }
      break;
    case 4:
      if (inner_->wakeup.take()) {
        co_return co_await on_wake();
      }
      break;
    default:
      if (keep_alive_->tick_due(inner_->clock.now())) {
        co_return co_await on_tick();
      }
      break;
  }
  served = false;
  co_return std::nullopt;
}

// The first status marks both watches, so values known at the start aren't reported again as
// changes. The handlers use keep_alive_ without a check, so no event may be served before it is
// set below.
async::Task<SessionResult> Loop::run() {
  inner_->set_phase(phase::Connected{sharing_}, server_);
  if (auto stop = co_await status(true, true)) {
    co_return std::move(*stop);
  }
  // The first tick comes at once and is taken here.
  keep_alive_.emplace(inner_->clock.now(), inner_->timing.ping, inner_->timing.silence);
  auto signal = async::WakeSignal::create();
  // Five sources wake the signal. The sixth, the tick, has no event of its own and comes through
  // the deadline of the wait below.
  ws_.incoming().listen(signal);
  queue_rx_.listen(signal);
  presence_.listen(signal);
  health_.listen(signal);
  inner_->wakeup.listen(signal);
  for (;;) {
    // A random start, so a busy source can't starve the others.
    const std::size_t start = inner_->entropy().value_or(0) % 6;
    bool served = false;
    for (std::size_t k = 0; k < 6 && !served; ++k) {
      auto step = co_await serve((start + k) % 6, served);
      if (step) {
        co_return std::move(*step);
      }
    }
    // Waits only after a whole round found nothing ready. What ended the wait doesn't matter,
    // since the next round asks the sources again.
    if (!served) {
      (void)co_await signal->wait_until(timer_deadline(inner_->clock, keep_alive_->next_tick()));
    }
  }
}

}  // namespace

// The loop keeps a reference to ws, so the caller must keep the connection alive until this task
// is done.
async::Task<SessionResult> connected(std::shared_ptr<Inner> inner, Connection& ws,
                                     std::string server, bool sharing) {
  Loop loop(std::move(inner), ws, std::move(server), sharing);
  co_return co_await loop.run();
}

}  // namespace relay
