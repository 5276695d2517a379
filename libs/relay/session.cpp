// The session core's driver: opens the connection, feeds the core one ready
// input at a time (received texts, wake-ups, presence and health, browser
// sessions' messages, its deadline) and carries out what it gives back: sends,
// browser sessions and their forwarders, and on the blocking pool the key and
// signing jobs and every read and write of the identity, settings and managed
// files.
#include <boost/asio/this_coro.hpp>
#include <map>

#include "async/blocking.hpp"
#include "async/first_ready.hpp"
#include "async/runtime.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/system.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "relay/forward.hpp"
#include "relay/inner.hpp"
#include "relay/managed.hpp"

namespace relay {

namespace gw = protocol::gateway;
namespace tg = protocol::gateway::to_gateway;

namespace {

constexpr std::string_view kOs = "linux";

using Bytes = std::vector<std::uint8_t>;

using KeyResult = std::expected<std::shared_ptr<const keystore::SigningKey>, Error>;

// Gives the relay's signing key, from the cache when it is there and otherwise from the keystore
// by way of the pool. A keystore failure comes back as Kind::Key with its text, a failure of the
// pool with the pool's own error. Failures aren't cached, so a later call tries the keystore
// again.
async::Task<KeyResult> key_of(std::shared_ptr<Inner> inner, async::BlockingPool& pool) {
  if (auto cached = inner->cached_key()) {
    co_return cached;
  }
  auto keys = inner->keys;
  // Opening and creating make up one job. A new key is created only when open succeeds and holds
  // nothing. When open itself fails, that error is returned, so an existing key that can't be read
  // isn't answered with a new one, which would change the room's public key.
  auto job = [keys]() -> std::expected<keystore::SigningKey, keystore::Error> {
    auto opened = keys->open("relay");
    if (!opened) {
      return std::unexpected(opened.error());
    }
    if (*opened) {
      return std::move(**opened);
    }
    return keys->create("relay");
  };
  // Reading or creating the key touches the disk.
  auto ran = co_await on_pool(pool, std::move(job));
  if (!ran) {
    co_return std::unexpected(std::move(ran.error()));
  }
  auto& got = *ran;
  if (!got) {
    co_return std::unexpected(Error{Error::Kind::Key, got.error().text()});
  }
  // Shared and const, so that a signing job on the pool can hold the key while the cache and the
  // driver hold it too.
  auto key = std::make_shared<const keystore::SigningKey>(std::move(*got));
  inner->cache_key(key);
  co_return key;
}

// Signs the message on the pool and gives the signature as hex text, the form in which Auth and
// Enroll carry it. The job owns its key pointer and its bytes, so it needs nothing from the caller
// while it runs. A failing pool and a failing signature stay apart: the second becomes
// Kind::Signing.
async::Task<std::expected<std::string, Error>> sign(async::BlockingPool& pool,
                                                    std::shared_ptr<const keystore::SigningKey> key,
                                                    Bytes message) {
  auto job = [key, m = std::move(message)] { return key->sign(m); };
  auto ran = co_await on_pool(pool, std::move(job));
  if (!ran) {
    co_return std::unexpected(std::move(ran.error()));
  }
  auto& sig = *ran;
  if (!sig) {
    co_return std::unexpected(Error{Error::Kind::Signing, sig.error().text()});
  }
  co_return base::hex(*sig);
}

// Reads config.json and the managed settings: a job for the blocking pool.
gw::to_gateway::Enroll enroll_message(const config::Path& dir, const std::string& code) {
  // A configuration that doesn't load falls back to the defaults, so it doesn't stop an enrolment.
  auto loaded = config::Config::load_effective(dir);
  const config::Config c = loaded ? loaded->config : config::Config::defaults();
  std::string room_name(base::trim(c.room_name));
  std::string hostname(base::trim(c.hostname));
  // The machine's name is looked up once, and only if a name is blank after trimming. With a room
  // name of two spaces and the hostname "den", the room gets the machine's name and the hostname
  // stays "den".
  if (room_name.empty() || hostname.empty()) {
    const std::string machine = base::host_name();
    if (room_name.empty()) {
      room_name = machine;
    }
    if (hostname.empty()) {
      hostname = machine;
    }
  }
  // The core sets the public key and the signature later, in on_signed, since the signature covers
  // a nonce that is not known yet.
  return gw::to_gateway::Enroll{
      code, room_name, hostname, std::string(kOs), std::string(base::kVersion), "", ""};
}

// A change of one reported value, or the end of its writer.
template <class Watched>
bool feed_report(core::Session& core, const Watched& watch, core::Report which, base::Instant now) {
  // Until the first status, which reads both, a change is no news.
  if (!core.connected()) {
    return false;
  }
  // Asked before changed(), so when the writer is gone and a change is still unread, the core
  // hears of the end.
  if (watch.writer_gone()) {
    core.handle_input(core::in::ReportsGone{}, now);
    return true;
  }
  if (watch.changed()) {
    // The change isn't marked as seen here. That happens in read_reports, when the value is taken
    // for the status, so a change can't be ticked off without being read.
    core.handle_input(core::in::ReportChanged{which}, now);
    return true;
  }
  return false;
}

// The sources the driver feeds news from, in the order a draw counts from. The
// deadline comes last so that, during the handshake, whatever else is ready
// goes first.
enum Source : std::size_t { kReceived, kQueued, kPresence, kHealth, kWake, kDeadline, kSources };

// Holds what one session needs outside the core: the connection, the key, the watches and the
// browser sessions' channels. It carries out one output at a time and awaits it to its end, so the
// result reaches the core before another source is asked. The core's check of turns depends on
// that. The pool and the connection are references and must outlive the driver.
class Driver {
 public:
  Driver(std::shared_ptr<Inner> inner, async::BlockingPool& pool, Connection& ws, Settings settings)
      : inner_(std::move(inner)),
        pool_(pool),
        ws_(ws),
        settings_(std::move(settings)),
        presence_(inner_->presence.subscribe()),
        health_(inner_->health.subscribe()) {
    auto [tx, rx] = async::channel<gw::ToGateway>();
    queue_tx_ = std::move(tx);
    queue_rx_ = std::move(rx);
  }

  // Reads the server from settings_, so it works after the caller's settings have been moved into
  // the driver. media_ip may be empty, and the core then refuses browser sessions.
  core::Start start(std::optional<Identity> identity, gw::to_gateway::Enroll enroll) {
    return core::Start{settings_.server, std::move(identity), std::move(enroll), ws_.local_ip(),
                       ws_.media_ip()};
  }

  async::Task<SessionResult> run(core::Session& core);

 private:
  // Carries out one output; the result when it is Done.
  async::Task<std::optional<SessionResult>> carry_out(core::Session& core, core::Output o);
  async::Task<void> send(core::Session& core, gw::ToGateway m);
  async::Task<void> load_key(core::Session& core);
  async::Task<void> sign_with_key(core::Session& core, std::vector<std::uint8_t> message);
  async::Task<void> save(core::Session& core, Identity identity);
  async::Task<void> drop();
  async::Task<void> apply_managed(core::Session& core, core::out::ApplyManaged m);
  async::Task<void> store_background(core::Session& core, core::out::StoreBackground bg);
  async::Task<void> read_settings(core::Session& core);
  async::Task<void> read_reports(core::Session& core, core::out::ReadReports r);
  async::Task<void> run_browser(core::out::RunBrowser b);
  void drop_browser(const core::out::DropBrowser& d);
  std::optional<Connection::Item> poll_received();
  bool feed(core::Session& core, std::size_t source);

  std::shared_ptr<Inner> inner_;
  async::BlockingPool& pool_;
  Connection& ws_;
  Settings settings_;
  async::Watch<PresenceView>::Receiver presence_;
  async::Watch<std::optional<gw::Health>>::Receiver health_;
  // Kept so that each forwarder can be given a sender. What forwarders put in comes out of
  // queue_rx_ and passes through the core before it is sent, so only the driver writes to the
  // connection.
  async::Sender<gw::ToGateway> queue_tx_;
  async::Receiver<gw::ToGateway> queue_rx_;
  // The signal senders of the browser sessions by session id. Erasing or replacing an entry closes
  // that session's signals.
  std::map<std::string, async::Sender<std::string>, std::less<>> sessions_;
  // Null until load_key has succeeded. The core asks for a signature only after that.
  std::shared_ptr<const keystore::SigningKey> key_;
  // Looked up again for each StartBrowser and used by the RunBrowser that may follow. It can be
  // null in between, and the core is told so.
  std::shared_ptr<BrowserHandler> handler_;
  // Set once the end or an error has been handed out, after which the connection isn't asked
  // again. Without it a closed channel would report its end on each poll.
  bool ended_ = false;
  // The deadline whose timer ran out: reached, whatever the injected clock reads.
  std::optional<base::Instant> expired_;
};

std::optional<Connection::Item> Driver::poll_received() {
  if (ended_) {
    return std::nullopt;
  }
  // Receiving comes before the look at closed(), so texts still waiting are handed out before the
  // end. A channel closed without an Ended item of its own is read as one.
  auto item = ws_.incoming().try_receive();
  if (!item && ws_.incoming().closed()) {
    item = Connection::Item(Connection::Ended{});
  }
  if (item && (!*item || std::holds_alternative<Connection::Ended>(**item))) {
    ended_ = true;  // the end and errors come last
  }
  return item;
}

// Gives the core at most one input from one source and says whether it did. False means the source
// had nothing the core can use now, and the caller goes on to the next one or waits.
bool Driver::feed(core::Session& core, std::size_t source) {
  const base::Instant now = inner_->clock.now();
  switch (source) {
    case kReceived:
      if (auto item = poll_received()) {
        // The wall time goes along because a rate-limited enrolment turns a number of seconds into
        // a time of day.
        core.handle_input(core::in::Received{std::move(*item), inner_->clock.wall()}, now);
        return true;
      }
      return false;
    case kQueued:
      if (auto item = queue_rx_.try_receive()) {
        core.handle_input(core::in::Queued{std::move(*item)}, now);
        return true;
      }
      return false;
    case kPresence:
      return feed_report(core, presence_, core::Report::Presence, now);
    case kHealth:
      return feed_report(core, health_, core::Report::Health, now);
    case kWake:
      // The core is asked first, so that take() isn't called while a wake-up would have no effect,
      // as during the wait for the challenge. It then stays pending until a stage that acts on it.
      if (core.takes_wakeups() && inner_->wakeup.take()) {
        core.handle_input(core::in::Wake{}, now);
        return true;
      }
      return false;
    default: {
      const base::Instant due = core.next_timeout();
      // Either the clock has reached the deadline or the real timer set for it ran out. If due is
      // 100 and the injected clock still reads 99, an expired_ of 100 lets the timeout through,
      // and the core is given max(99, 100) = 100. An expired_ left from an earlier deadline
      // doesn't equal the new one and has no effect.
      if (now >= due || expired_ == due) {
        // The core acts on a timeout only at or after its deadline.
        core.handle_input(core::in::Timeout{}, std::max(now, due));
        return true;
      }
      return false;
    }
  }
}

// Alternates between emptying the core's outputs and feeding it one input, and waits only when no
// source had anything. The signal is attached to all five sources of news before the first poll,
// and the sixth, the deadline, is the limit of the wait.
async::Task<SessionResult> Driver::run(core::Session& core) {
  auto signal = async::WakeSignal::create();
  ws_.incoming().listen(signal);
  queue_rx_.listen(signal);
  presence_.listen(signal);
  health_.listen(signal);
  inner_->wakeup.listen(signal);
  for (;;) {
    // Carrying out an output often feeds its result straight back, which can add outputs, so the
    // queue is polled until it is empty. Done ends the session at once.
    while (auto o = core.poll_output()) {
      if (auto done = co_await carry_out(core, std::move(*o))) {
        co_return std::move(*done);
      }
    }
    // A random start keeps a busy source from always going ahead of the others. If no random
    // number can be had, the count starts at the first source.
    const std::size_t first = base::random_value<std::uint16_t>(inner_->random).value_or(0);
    const auto one = [&](std::size_t source) { return feed(core, source); };
    // Connected, every source takes its turn; during the handshake a text or
    // a wake-up that came with the deadline still counts.
    const bool fed = core.connected()
                         ? async::feed_first_ready(kSources, first, one)
                         : async::feed_first_ready(kDeadline, first, one) || one(kDeadline);
    if (!fed) {
      const base::Instant due = core.next_timeout();
      if (!co_await signal->wait_until(timer_deadline(inner_->clock, due))) {
        // A false result means that time ran out. The instant is stored rather than a flag, so it
        // counts only for the deadline that was waited for.
        expired_ = due;
      }
    }
  }
}

async::Task<void> Driver::send(core::Session& core, gw::ToGateway m) {
  auto failed = co_await ws_.send_text(gw::encode(m));
  // Success is reported too, as an empty error: the core takes no other input until it hears how
  // the send went.
  core.handle_input(core::in::Sent{std::move(failed)}, inner_->clock.now());
}

async::Task<void> Driver::save(core::Session& core, Identity identity) {
  // The enrolment code is cleared only once the identity is saved. The other way round, a failed
  // save would leave the room with neither an identity nor a code to get one.
  auto job = [dir = inner_->data_dir, id = std::move(identity), s = settings_] {
    auto saved = save_identity(dir, id);
    if (saved) {
      clear_code(dir, s);
    }
    return saved;
  };
  auto done = co_await on_pool(pool_, std::move(job));
  core.handle_input(core::in::IdentitySaved{std::move(done)}, inner_->clock.now());
}

// Gives the core no input, since DropIdentity has no result it awaits. The job is still awaited,
// so the attempt to delete is over before the Done behind it ends the session and the run loop
// reads the identity again.
async::Task<void> Driver::drop() {
  auto job = [dir = inner_->data_dir] { drop_identity(dir); };
  // Nothing waits on the result: a failure to delete is ignored.
  (void)co_await on_pool(pool_, std::move(job));
}

async::Task<void> Driver::apply_managed(core::Session& core, core::out::ApplyManaged m) {
  auto job = [dir = inner_->data_dir, m = std::move(m)] {
    return managed::apply(dir, m.revision, m.group, m.settings, m.background);
  };
  // On success the result may carry a string, which the core passes on in NeedBackground to ask
  // for the picture.
  auto done = co_await on_pool(pool_, std::move(job));
  core.handle_input(core::in::ManagedApplied{std::move(done)}, inner_->clock.now());
}

async::Task<void> Driver::store_background(core::Session& core, core::out::StoreBackground bg) {
  // Up to 12.6 MB of hex to decode, 6 MiB to hash and write and flush.
  auto job = [dir = inner_->data_dir, bg = std::move(bg), write = inner_->write_background] {
    return managed::apply_background(dir, bg.sha256, bg.ext, bg.data, write);
  };
  auto done = co_await on_pool(pool_, std::move(job));
  core.handle_input(core::in::BackgroundStored{std::move(done)}, inner_->clock.now());
}

async::Task<void> Driver::read_settings(core::Session& core) {
  // A wake-up is what says relay.json or config.json may have changed, so
  // they are read afresh each time rather than kept.
  auto job = [inner = inner_, server = settings_.server] {
    // The identity is looked up for this session's server, even if the settings now name another
    // one. The core compares the servers itself.
    return core::SettingsNow{inner->settings(), load_identity(inner->data_dir, server).has_value()};
  };
  auto done = co_await on_pool(pool_, std::move(job));
  core.handle_input(core::in::SettingsRead{std::move(done)}, inner_->clock.now());
}

// Marks as seen only the values the core asks for. For a presence change it asks with (true,
// false): presence is marked, while health is read but keeps its own change, which leads to
// another status later. A change that comes while the job runs is newer than the mark and is found
// on a later poll.
async::Task<void> Driver::read_reports(core::Session& core, core::out::ReadReports r) {
  // The watches at once, so that the marks match what the status carries.
  core::Reports current{r.mark_presence ? presence_.get_and_mark() : presence_.get(),
                        r.mark_health ? health_.get_and_mark() : health_.get(),
                        {}};
  // The stored group settings as they are now; this hashes the stored background.
  auto job = [dir = inner_->data_dir] { return managed::reported(dir); };
  auto stored = co_await on_pool(pool_, std::move(job));
  if (!stored) {
    core.handle_input(core::in::ReportsRead{std::unexpected(std::move(stored.error()))},
                      inner_->clock.now());
    co_return;
  }
  current.managed = std::move(*stored);
  core.handle_input(core::in::ReportsRead{std::move(current)}, inner_->clock.now());
}

// Connects a browser session both ways. Signals from the gateway go through sessions_ to the
// handler, and the handler's messages go through the forwarder into the queue that feed() reads.
// The forwarder is detached, so the driver doesn't wait for the session to end.
async::Task<void> Driver::run_browser(core::out::RunBrowser b) {
  auto [signal_tx, signal_rx] = async::channel<std::string>();
  auto [out_tx, out_rx] = async::channel<gw::SessionOut>();
  // Replacing an entry drops its sender, which closes the old session's signals.
  sessions_.insert_or_assign(b.session_id, std::move(signal_tx));
  // handler_ isn't null here: the core gives RunBrowser only after it was told that a handler was
  // found.
  auto task =
      handler_->start(b.session_id, b.client, b.media, std::move(signal_rx), std::move(out_tx));
  auto ex = co_await boost::asio::this_coro::executor;
  async::spawn_detached(ex, forward(b.session_id, std::move(out_rx), queue_tx_, std::move(task)),
                        "relay", "a browser session's forwarder");
}

// With only_if_ended, the entry goes only if its receiver is gone. Say session "a" was replaced
// and the old one's end arrives late: the entry now belongs to the new "a", whose receiver is
// alive, so it stays. Without the flag the entry goes in either case, and an unknown id changes
// nothing.
void Driver::drop_browser(const core::out::DropBrowser& d) {
  auto it = sessions_.find(d.session_id);
  if (it != sessions_.end() && (!d.only_if_ended || it->second.receiver_gone())) {
    sessions_.erase(it);
  }
}

async::Task<void> Driver::load_key(core::Session& core) {
  auto key = co_await key_of(inner_, pool_);
  if (!key) {
    core.handle_input(core::in::KeyLoaded{std::unexpected(std::move(key.error()))},
                      inner_->clock.now());
    co_return;
  }
  // Stored before the core hears of it, because its answer to KeyLoaded is the request to sign
  // with this key. The core itself gets only the public half.
  key_ = *key;
  const auto& pk = key_->public_key();
  core.handle_input(core::in::KeyLoaded{std::vector<std::uint8_t>(pk.begin(), pk.end())},
                    inner_->clock.now());
}

async::Task<void> Driver::sign_with_key(core::Session& core, Bytes message) {
  auto signature = co_await sign(pool_, key_, std::move(message));
  core.handle_input(core::in::Signed{std::move(signature)}, inner_->clock.now());
}

// The visit either does the work on the spot and returns an empty task, or returns the task that
// does it. Both are awaited below, so an output is finished before the next one is polled. The
// result stays empty except for Done.
async::Task<std::optional<SessionResult>> Driver::carry_out(core::Session& core, core::Output o) {
  namespace out = core::out;
  const auto now = [&] { return inner_->clock.now(); };
  std::optional<SessionResult> done;
  // One case per output: an output nobody carries out doesn't compile.
  async::Task<void> work = std::visit(
      base::overloaded{
          [&](out::Send& s) { return send(core, std::move(s.message)); },
          [&](out::LoadKey&) { return load_key(core); },
          [&](out::Sign& sg) { return sign_with_key(core, std::move(sg.message)); },
          [&](out::SaveIdentity& id) { return save(core, std::move(id.identity)); },
          [&](out::DropIdentity&) { return drop(); },
          [&](out::ShowPhase& p) {
            inner_->set_phase(std::move(p.phase), settings_.server);
            return async::nothing_to_await();
          },
          [&](out::Sharing& sh) {
            inner_->touch_sharing(sh.on);
            return async::nothing_to_await();
          },
          [&](out::Log& l) {
            base::log("relay", l.line);
            return async::nothing_to_await();
          },
          [&](out::ApplyManaged& m) { return apply_managed(core, std::move(m)); },
          [&](out::StoreBackground& bg) { return store_background(core, std::move(bg)); },
          [&](out::StartBrowser&) {
            handler_ = inner_->handler();
            core.handle_input(core::in::HandlerFound{handler_ != nullptr}, now());
            return async::nothing_to_await();
          },
          [&](out::RunBrowser& rb) { return run_browser(std::move(rb)); },
          [&](out::SignalBrowser& sb) {
            // A signal for an id without an entry is passed over, as its session may already have
            // been dropped.
            if (auto it = sessions_.find(sb.session_id); it != sessions_.end()) {
              it->second.try_send(std::move(sb.payload));
            }
            return async::nothing_to_await();
          },
          [&](out::DropBrowser& d) {
            drop_browser(d);
            return async::nothing_to_await();
          },
          [&](out::ReadReports& r) { return read_reports(core, r); },
          [&](out::ReadSettings&) { return read_settings(core); },
          [&](out::Close&) { return ws_.close(); },
          [&](out::Done& d) {
            done = std::move(d.result);
            return async::nothing_to_await();
          },
      },
      o);
  co_await std::move(work);
  co_return done;
}

}  // namespace

// Runs one attempt from enrolment message to result. The message is made before the connection is
// opened, so reading files doesn't use up the time allowed for the challenge, which counts from
// the core's construction.
async::Task<SessionResult> session_inner(std::shared_ptr<Inner> inner, async::BlockingPool& pool,
                                         Settings settings, std::optional<Identity> identity) {
  gw::to_gateway::Enroll enroll;
  // With an identity the message stays empty, since the core then proves itself with Auth and
  // doesn't look at it.
  if (!identity) {
    auto job = [dir = inner->data_dir, code = settings.enroll_code] {
      return enroll_message(dir, code);
    };
    auto made = co_await on_pool(pool, std::move(job));
    if (!made) {
      co_return std::unexpected(std::move(made.error()));
    }
    enroll = std::move(*made);
  }
  auto opened = co_await open(settings.server, inner->connect);
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  // Declared after opened, which owns the connection, so the driver with its reference is
  // destroyed first.
  Driver driver(inner, pool, **opened, std::move(settings));
  core::Session core(inner->timing, driver.start(std::move(identity), std::move(enroll)),
                     inner->clock.now());
  co_return co_await driver.run(core);
}

}  // namespace relay
