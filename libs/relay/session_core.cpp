/*
 * Decides each step of one gateway session and does no input or output itself. An input passes the
 * check of turns in handle_input and goes to its handler, which may change the stage and queue
 * outputs, and poll_output hands those out in order. The stages run from Challenge through Proving
 * to Answer, or to Enrolling for a room without an identity, then through Greeting to Connected,
 * and Done can follow at any point. The caller must empty the outputs before it gives the next
 * input, and when an output has an awaited result, that result must be the next input.
 */
#include "relay/session_core.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace relay::core {

namespace gw = protocol::gateway;
namespace tr = protocol::gateway::to_room;
namespace tg = protocol::gateway::to_gateway;

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// One case of a visit: an `I` gives `value`.
template <class I, class V>
auto gives(V value) {
  return [value](const I&) { return value; };
}

// Messages a stage passes over, each named, so that a message type nobody
// places doesn't compile.
template <class M>
struct IgnoreOne {
  void operator()(const M&) const {}
};
// The using line brings the inherited call operators into one overload set. Without it a call
// would be ambiguous between the bases.
template <class... M>
struct Ignore : IgnoreOne<M>... {
  using IgnoreOne<M>::operator()...;
};

}  // namespace

// The time allowed for the challenge starts here, so the session should be built once the
// connection is open. The sum saturates, so a very long setting can't wrap round into the past.
Session::Session(const Timing& timing, Start start, base::Instant now)
    : timing_(timing),
      start_(std::move(start)),
      deadline_(base::saturating_add(now, timing.challenge)) {}

// The stages in which on_wake does something, so the two must change together. A wake-up given
// during Challenge would be used up without effect.
bool Session::takes_wakeups() const {
  return stage_ == Stage::Answer || stage_ == Stage::Enrolling || stage_ == Stage::Connected;
}

// Gives the latest instant where no deadline applies. Enrolling has none, so a room waiting for
// approval isn't timed out. Nor have Proving and Greeting, where the session waits for its own
// driver's results.
base::Instant Session::next_timeout() const {
  switch (stage_) {
    case Stage::Challenge:
    case Stage::Answer:
      return deadline_;
    case Stage::Connected:
      return keep_alive_ ? keep_alive_->next_tick() : base::Instant::max();
    default:
      return base::Instant::max();
  }
}

// Hands outputs out by index and clears the list once it is used up. With Close and Done queued,
// two calls return them and move the index to 2, and the third finds 2 == 2, clears the list and
// returns nothing.
std::optional<Output> Session::poll_output() {
  if (next_output_ == outputs_.size()) {
    outputs_.clear();
    next_output_ = 0;
    return std::nullopt;
  }
  return std::move(outputs_[next_output_++]);
}

// --- the one entry ------------------------------------------------------------------

Session::Turn Session::turn_of(const Input& input) {
  using A = Awaited;
  // News answers nothing, and a result names the output it belongs to. The text ends up in the
  // OutOfTurn error. An input type missing here doesn't compile.
  return std::visit(
      base::overloaded{
          gives<in::Received>(Turn{A::Nothing, "a received text"}),
          gives<in::Wake>(Turn{A::Nothing, "a wake-up"}),
          gives<in::ReportChanged>(Turn{A::Nothing, "a report's change"}),
          gives<in::ReportsGone>(Turn{A::Nothing, "the reports' end"}),
          gives<in::Queued>(Turn{A::Nothing, "a queued message"}),
          gives<in::Timeout>(Turn{A::Nothing, "a timeout"}),
          gives<in::Sent>(Turn{A::Sent, "a send's result"}),
          gives<in::KeyLoaded>(Turn{A::KeyLoaded, "the key"}),
          gives<in::Signed>(Turn{A::Signed, "the signature"}),
          gives<in::IdentitySaved>(Turn{A::IdentitySaved, "the saved identity"}),
          gives<in::ManagedApplied>(Turn{A::ManagedApplied, "the applied group settings"}),
          gives<in::BackgroundStored>(Turn{A::BackgroundStored, "the stored background"}),
          gives<in::HandlerFound>(Turn{A::HandlerFound, "the browser handler"}),
          gives<in::SettingsRead>(Turn{A::SettingsRead, "the settings"}),
          gives<in::ReportsRead>(Turn{A::ReportsRead, "the reports"}),
      },
      input);
}

void Session::handle_input(Input input, base::Instant now) {
  // Whatever arrives after the end is dropped, so a late input can't queue anything behind Done.
  if (stage_ == Stage::Done) {
    return;
  }
  // The one check of the turn: a result only while its output is awaited,
  // news only while nothing is. Anything else is the driver's fault, and
  // going on would mislead the session.
  const Turn turn = turn_of(input);
  // If a send is awaited and a wake-up comes, Nothing differs from Sent and the session ends with
  // "a wake-up" as the error's detail. A send's result that nobody awaits ends it the same way.
  if (turn.answers != awaited_) {
    finish(std::unexpected(Error{Error::Kind::OutOfTurn, std::string(turn.name)}));
    return;
  }
  // Cleared before the handler runs, because the handler may set it again for its own output.
  // Clearing it afterwards would make that output's result look out of turn.
  awaited_ = Awaited::Nothing;
  std::visit(base::overloaded{
                 [&](in::Received& r) { on_received(std::move(r), now); },
                 [&](in::Wake&) { on_wake(); },
                 [&](in::ReportChanged& c) {
                   if (connected()) {
                     status(c.which == Report::Presence, c.which == Report::Health);
                   }
                 },
                 [&](in::ReportsGone&) {
                   if (connected()) {
                     lose(Error{Error::Kind::ReportsGone, {}});
                   }
                 },
                 [&](in::Queued& q) { on_queued(std::move(q.message)); },
                 [&](in::Timeout&) { on_timeout(now); },
                 [&](in::Sent& s) { on_sent(std::move(s.failed), now); },
                 [&](in::KeyLoaded& k) { on_key(std::move(k.public_key)); },
                 [&](in::Signed& s) { on_signed(std::move(s.signature)); },
                 [&](in::IdentitySaved& s) { on_saved(std::move(s.saved)); },
                 [&](in::ManagedApplied& m) { on_managed(std::move(m.applied)); },
                 [&](in::BackgroundStored& b) { on_background(std::move(b.stored)); },
                 [&](in::HandlerFound& h) { on_handler(h.present); },
                 [&](in::SettingsRead& s) { on_settings(std::move(s.current)); },
                 [&](in::ReportsRead& r) { on_reports(std::move(r.current)); },
             },
             input);
}

// --- shared steps -------------------------------------------------------------------

void Session::finish(SessionResult result) {
  // Done is the last output. Those queued before it, such as Close or DropIdentity, are still
  // handed out first.
  stage_ = Stage::Done;
  awaited_ = Awaited::Nothing;
  push(out::Done{std::move(result)});
}

void Session::close_and_again() {
  // Close has to come ahead of Done, since the driver returns as soon as it carries out Done.
  push(out::Close{});
  finish(outcome::Again{});
}

// One send is under way at a time: the next input must be its result, and on_sent then goes on as
// `then` says. That is why a single after_send_ is enough.
void Session::send(gw::ToGateway m, AfterSend then) {
  awaited_ = Awaited::Sent;
  after_send_ = then;
  push(out::Send{std::move(m)});
}

// Turns an authentication state into the session's outcome. For ReenrollRequired and Removed it
// also queues DropIdentity. The callers pass its result to finish, so that output lands ahead of
// Done. Ok counts as a loss, because the Answer stage deals with an expected Ok before it gets
// here.
Outcome Session::stop_for(gw::AuthState state) {
  switch (state) {
    case gw::AuthState::Ok:
      return outcome::Lost{Error{Error::Kind::UnaskedAuth, {}}};
    case gw::AuthState::Pending:
      return outcome::Stop{phase::AwaitingApproval{}};
    case gw::AuthState::Rejected:
      return outcome::Stop{phase::Rejected{}};
    case gw::AuthState::ReenrollRequired:
      push(out::DropIdentity{});
      return outcome::Stop{phase::CodeChanged{}};
    case gw::AuthState::Removed:
      push(out::DropIdentity{});
      return outcome::Stop{phase::Removed{}};
  }
  return outcome::Lost{Error{Error::Kind::UnaskedAuth, {}}};
}

// --- the handshake ---------------------------------------------------------------

void Session::on_received(in::Received r, base::Instant now) {
  // The end of the connection reads as none; why it ended is kept for a loss.
  std::optional<Error> over;
  // Takes one of three forms: an error, no message when the connection ended, or the decoded
  // message. `over` is set in the first two, so when it is empty there is a message to read.
  Received got;
  if (!r.item) {
    // Copied before the next line moves the error away.
    over = r.item.error();
    got = std::unexpected(std::move(r.item.error()));
  } else if (const auto* end = std::get_if<Connection::Ended>(&*r.item)) {
    over = ended(*end);
    got = Received(std::nullopt);
  } else {
    got = decode(std::get<std::string>(*r.item));
    if (!got) {
      over = got.error();
    }
  }
  // The stages read the same text differently. A first error or end during the handshake goes
  // through the stage's own reader, while Connected treats both as a loss.
  switch (stage_) {
    case Stage::Challenge: {
      auto nonce = nonce_of(got);
      if (!nonce) {
        finish(std::unexpected(std::move(nonce.error())));
        return;
      }
      nonce_ = std::move(*nonce);
      // The stage changes together with the awaited result, so from here until the proof is sent
      // no text from the gateway is taken.
      stage_ = Stage::Proving;
      awaited_ = Awaited::KeyLoaded;
      push(out::LoadKey{});
      return;
    }
    case Stage::Answer: {
      auto answer = auth_answer_of(got);
      if (!answer) {
        finish(std::unexpected(std::move(answer.error())));
      } else if (answer->state != gw::AuthState::Ok) {
        finish(stop_for(answer->state));
      } else {
        enter_connected(answer->sharing);
      }
      return;
    }
    case Stage::Enrolling:
      // An unreadable text is an error, the end of the connection is a loss with its reason, and
      // anything else is looked at as an answer.
      if (!got) {
        finish(std::unexpected(std::move(got.error())));
      } else if (!*got) {
        lose(std::move(*over));
      } else {
        on_answer(**got, r.wall);
      }
      return;
    case Stage::Connected:
      // Counted before the item is examined, so any text from the gateway keeps the connection
      // alive. keep_alive_ is set whenever the stage is Connected.
      keep_alive_->heard(now);
      if (over) {
        lose(std::move(*over));
      } else {
        on_message(**got);
      }
      return;
    default:
      return;
  }
}

// Builds the bytes to sign. With an identity they are the authentication label, the nonce and the
// room id, without one the enrolment label, the nonce and the public key. The gateway checks the
// signature over these same bytes, so their order can't change on one side alone.
void Session::on_key(std::expected<Bytes, Error> public_key) {
  if (!public_key) {
    finish(std::unexpected(std::move(public_key.error())));
    return;
  }
  public_key_ = std::move(*public_key);
  Bytes message;
  if (start_.identity) {
    append(message, kAuthLabel);
    // The gateway's fresh nonce makes the signature good for this connection only.
    message.insert(message.end(), nonce_.begin(), nonce_.end());
    append(message, start_.identity->room_id);
  } else {
    append(message, kEnrollLabel);
    message.insert(message.end(), nonce_.begin(), nonce_.end());
    // Signing its own public key proves the room holds the private half.
    message.insert(message.end(), public_key_.begin(), public_key_.end());
  }
  awaited_ = Awaited::Signed;
  push(out::Sign{std::move(message)});
}

void Session::on_signed(std::expected<std::string, Error> signature) {
  if (!signature) {
    finish(std::unexpected(std::move(signature.error())));
    return;
  }
  if (start_.identity) {
    send(tg::Auth{start_.identity->room_id, std::move(*signature)}, AfterSend::Proof);
    return;
  }
  // A copy of the message made before the connection was opened, completed with what only the
  // handshake could give. The public key is turned into hex here, while the signature arrives as
  // hex already.
  tg::Enroll m = start_.enroll;
  m.public_key = base::hex(public_key_);
  m.signature = std::move(*signature);
  send(std::move(m), AfterSend::Proof);
}

// A send that failed ends the session, whatever was being sent. Otherwise the next step depends on
// what the send was for.
void Session::on_sent(std::optional<Error> failed, base::Instant now) {
  if (failed) {
    finish(std::unexpected(std::move(*failed)));
    return;
  }
  switch (after_send_) {
    case AfterSend::Proof:
      if (start_.identity) {
        stage_ = Stage::Answer;
        // The wait for an answer counts from when the proof has gone out, not from when it was
        // queued, so a slow send doesn't shorten it.
        deadline_ = base::saturating_add(now, timing_.answer);
      } else {
        stage_ = Stage::Enrolling;
      }
      return;
    case AfterSend::FirstStatus:
      // The first tick comes at once and is taken here.
      keep_alive_.emplace(now, timing_.ping, timing_.silence);
      // Set only after the first status is out and the keep-alive exists, since on_received and
      // on_timeout use the keep-alive in this stage without checking for it.
      stage_ = Stage::Connected;
      return;
    case AfterSend::Ping:
      // Repeated after each ping while sharing is on. When it is off, nothing is pushed.
      if (sharing_) {
        push(out::Sharing{true});
      }
      return;
    case AfterSend::NeedStatus:
      status();
      return;
    case AfterSend::Next:
      return;
  }
}

// Reads what comes while enrolment is open. Pings are answered here as well, since approval may
// take long. An AuthResult ends the session, even with Ok, because no authentication was asked
// for.
void Session::on_answer(const gw::ToRoom& m, base::WallTime wall) {
  std::visit(base::overloaded{
                 [&](const tr::EnrollResult& r) { on_enroll_answer(r, wall); },
                 [&](const tr::AuthResult& a) { finish(stop_for(a.state)); },
                 [&](const tr::Ping&) { send(tg::Pong{}, AfterSend::Next); },
                 Ignore<tr::Challenge, tr::Sharing, tr::SessionStart, tr::Signal, tr::SessionEnd,
                        tr::Managed, tr::Background, tr::Pong, tr::Unknown>{},
             },
             m);
}

void Session::on_enroll_answer(const tr::EnrollResult& r, base::WallTime wall) {
  switch (r.state) {
    case gw::EnrollState::Approved:
      // Approval is of no use without both the room id and the public address, as the identity is
      // made of them.
      if (!r.room_id || !r.public_url) {
        finish(std::unexpected(Error{Error::Kind::NoRoomId, {}}));
        return;
      }
      // The room counts as connected only after the identity is saved, which on_saved waits for.
      awaited_ = Awaited::IdentitySaved;
      push(out::SaveIdentity{Identity{start_.server, *r.room_id, *r.public_url}});
      return;
    case gw::EnrollState::Pending:
      // The stage stays Enrolling, so a later answer on the same connection can still approve or
      // reject the room.
      push(out::ShowPhase{phase::AwaitingApproval{}});
      return;
    case gw::EnrollState::Rejected:
      finish(outcome::Stop{phase::Rejected{}});
      return;
    case gw::EnrollState::BadCode:
      finish(outcome::Stop{phase::WrongCode{}});
      return;
    case gw::EnrollState::RateLimited: {
      std::optional<base::WallTime> at;
      if (r.retry_after) {
        // The whole seconds left before the clock's latest time. If 100 are left, a retry_after of
        // 100 or more gives that latest time, while 99 gives wall + 99 s. Adding without the check
        // could overflow.
        const auto room =
            std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::max() - wall);
        // Past what the clock holds: the latest time it can hold.
        at = static_cast<std::uint64_t>(room.count()) <= *r.retry_after
                 ? base::WallTime::max()
                 : wall + std::chrono::seconds(*r.retry_after);
      }
      // Without a retry_after, `at` is empty and the phase names no time.
      finish(outcome::Stop{phase::WrongCode{at}});
      return;
    }
  }
}

void Session::on_saved(std::expected<void, Error> saved) {
  if (!saved) {
    finish(std::unexpected(std::move(saved.error())));
    return;
  }
  // The enrolment answer says nothing about sharing, so it starts as off until a Sharing message
  // changes it.
  enter_connected(false);
}

void Session::on_wake() {
  if (stage_ == Stage::Answer || stage_ == Stage::Enrolling) {
    // The settings may have changed: close and go again at once.
    close_and_again();
  } else if (stage_ == Stage::Connected) {
    // An open connection may still fit the settings, so they are read first and on_settings
    // decides whether to close.
    awaited_ = Awaited::SettingsRead;
    push(out::ReadSettings{});
  }
}

// Keeps the connection, and pushes nothing, only if the server is unchanged, the relay is enabled
// and the identity still exists. If any of these fails, the session closes and goes again with
// fresh settings. A failed read ends it with the error.
void Session::on_settings(std::expected<SettingsNow, Error> current) {
  if (!current) {
    finish(std::unexpected(std::move(current.error())));
  } else if (!(current->settings.server == start_.server && current->settings.enabled &&
               current->enrolled)) {
    close_and_again();
  }
}

void Session::on_timeout(base::Instant now) {
  // Too early a timeout is ignored. In stages without a deadline next_timeout is the latest
  // instant, so an ordinary time ends here.
  if (now < next_timeout()) {
    return;
  }
  switch (stage_) {
    case Stage::Challenge:
      finish(std::unexpected(Error{Error::Kind::NoChallenge, {}}));
      return;
    case Stage::Answer:
      finish(std::unexpected(Error{Error::Kind::NoAnswer, {}}));
      return;
    case Stage::Connected:
      // False means the gateway has been silent for too long. The format drops trailing zeros, so
      // 90 seconds reads "90 s" and 1500 milliseconds "1.5 s".
      if (!keep_alive_->tick(now)) {
        lose(Error{Error::Kind::Silence,
                   fmt::format("{:g} s", std::chrono::duration<double>(timing_.silence).count())});
        return;
      }
      send(tg::Ping{}, AfterSend::Ping);
      return;
    default:
      return;
  }
}

// --- connected ------------------------------------------------------------------------

void Session::enter_connected(bool sharing) {
  // Greeting lasts until the first status is sent. It tells on_reports to mark that send as the
  // first, and keeps changes from counting as news before then.
  stage_ = Stage::Greeting;
  sharing_ = sharing;
  push(out::ShowPhase{phase::Connected{sharing}});
  // The first status marks both values seen.
  status(true, true);
}

// A status carries both values as they are when it is built, whichever
// change led to it.
void Session::status(bool mark_presence, bool mark_health) {
  // While the reports are awaited no other input is taken, so two statuses can't overlap.
  awaited_ = Awaited::ReportsRead;
  push(out::ReadReports{mark_presence, mark_health});
}

void Session::on_reports(std::expected<Reports, Error> current) {
  if (!current) {
    finish(std::unexpected(std::move(current.error())));
    return;
  }
  auto& health = current->health;
  // With no health value there is nowhere to put the stored revision and hash, and the status goes
  // out without them.
  if (health) {
    // The stored group settings speak for themselves, whatever the room put here.
    health->managed_revision = current->managed.revision;
    health->background_sha256 = std::move(current->managed.background_sha256);
  }
  send(tg::Status{current->presence.first, std::string(base::kVersion), current->presence.second,
                  std::move(health)},
       stage_ == Stage::Greeting ? AfterSend::FirstStatus : AfterSend::Next);
}

// Each message leads to at most one output whose result is awaited. Signals, session ends and
// sharing changes await nothing, so the next input can follow directly.
void Session::on_message(const gw::ToRoom& m) {
  std::visit(base::overloaded{
                 [&](const tr::Sharing& s) {
                   sharing_ = s.sharing;
                   push(out::Sharing{s.sharing});
                 },
                 [&](const tr::Ping&) { send(tg::Pong{}, AfterSend::Next); },
                 [&](const tr::SessionStart& start) {
                   awaited_ = Awaited::HandlerFound;
                   // Kept while the driver looks for a handler, since HandlerFound brings back
                   // only whether there is one. A single slot is enough because that answer must
                   // be the next input.
                   starting_ = Starting{start.session_id, client_address(start.client_ip)};
                   push(out::StartBrowser{start.session_id});
                 },
                 [&](const tr::Signal& sig) {
                   push(out::SignalBrowser{sig.session_id, sig.payload});
                 },
                 [&](const tr::SessionEnd& end) {
                   // The gateway's own end applies to a running session too, hence false, unlike
                   // the end a forwarder queues.
                   push(out::DropBrowser{end.session_id, false});
                 },
                 [&](const tr::Managed& man) {
                   awaited_ = Awaited::ManagedApplied;
                   push(out::ApplyManaged{man.revision, man.group, man.settings, man.background});
                 },
                 [&](const tr::Background& bg) {
                   awaited_ = Awaited::BackgroundStored;
                   push(out::StoreBackground{bg.sha256, bg.ext, bg.data});
                 },
                 [&](const tr::AuthResult& auth) { finish(stop_for(auth.state)); },
                 // Heard, which is all the keep-alive needs.
                 Ignore<tr::Challenge, tr::EnrollResult, tr::Pong, tr::Unknown>{},
             },
             m);
}

// Starts the browser session or refuses it. Without a handler or an IPv4 address for media, the
// gateway is told "unsupported" and the relay session goes on.
void Session::on_handler(bool present) {
  Starting start = std::move(starting_);
  if (!present) {
    send(tg::SessionEnd{std::move(start.session_id), "unsupported", false}, AfterSend::Next);
    return;
  }
  if (!start_.media_ip) {
    // The media socket is IPv4: a candidate on the IPv6 route would be
    // answered but never receive anything.
    push(out::Log{"browser session refused: no IPv4 address for media beside " +
                  start_.local_ip.to_string() + " on the route to the gateway"});
    send(tg::SessionEnd{std::move(start.session_id), "unsupported", false}, AfterSend::Next);
    return;
  }
  push(out::RunBrowser{std::move(start.session_id), start.client, *start_.media_ip});
}

// A failure is logged and a status still follows, so the gateway sees what is stored now. A
// returned string means the background is missing: it is asked for first, and NeedStatus sends the
// status once that request is out.
void Session::on_managed(std::expected<std::optional<std::string>, Error> applied) {
  if (!applied) {
    push(out::Log{applied.error().text()});
  } else if (*applied) {
    send(tg::NeedBackground{std::move(**applied)}, AfterSend::NeedStatus);
    return;
  }
  status();
}

void Session::on_background(std::expected<void, Error> stored) {
  // Unlike on_managed, a failure here sends no status. The session carries on with the next input.
  if (!stored) {
    push(out::Log{"managed background: " + stored.error().text()});
    return;
  }
  status();
}

void Session::on_queued(gw::ToGateway message) {
  if (!connected()) {
    return;
  }
  // The forwarder of a browser session has finished, so its entry can go, but only if the session
  // behind it has ended, as a newer one may use the same id. This is done before the message is
  // moved into send, because `end` points into it.
  if (const auto* end = std::get_if<tg::SessionEnd>(&message)) {
    push(out::DropBrowser{end->session_id, true});
  }
  send(std::move(message), AfterSend::Next);
}

}  // namespace relay::core
