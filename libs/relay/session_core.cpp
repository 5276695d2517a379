#include "relay/session_core.hpp"

#include "base/text.hpp"
#include "base/version.hpp"

namespace relay::core {

namespace gw = protocol::gateway;
namespace tr = protocol::gateway::to_room;
namespace tg = protocol::gateway::to_gateway;

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

Received received_of(Connection::Item item) {
  if (!item) {
    return std::unexpected(std::move(item.error()));
  }
  if (!*item) {
    return Received(std::nullopt);
  }
  return decode(**item);
}

}  // namespace

Session::Session(const Timing& timing, Start start, base::Instant now)
    : timing_(timing),
      start_(std::move(start)),
      deadline_(base::saturating_add(now, timing.challenge)) {}

bool Session::takes_wakeups() const {
  return stage_ == Stage::Answer || stage_ == Stage::Enrolling || stage_ == Stage::Connected;
}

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

std::optional<Output> Session::poll_output() {
  if (next_output_ == outputs_.size()) {
    outputs_.clear();
    next_output_ = 0;
    return std::nullopt;
  }
  return std::move(outputs_[next_output_++]);
}

void Session::finish(SessionResult result) {
  stage_ = Stage::Done;
  awaited_ = NoWait{};
  push(out::Done{std::move(result)});
}

template <class W>
std::optional<W> Session::take(std::string_view input) {
  if (stage_ == Stage::Done) {
    return std::nullopt;
  }
  if (auto* w = std::get_if<W>(&awaited_)) {
    W got = std::move(*w);
    awaited_ = NoWait{};
    return got;
  }
  finish(std::unexpected(Error{Error::Kind::OutOfTurn, std::string(input)}));
  return std::nullopt;
}

void Session::close_and_again() {
  push(out::Close{});
  finish(outcome::Again{});
}

void Session::send(gw::ToGateway m, AfterSend then) {
  await(WaitSent{then});
  push(out::Send{std::move(m)});
}

Outcome Session::stop_for(gw::AuthState state) {
  switch (state) {
    case gw::AuthState::Ok:
      return outcome::Lost{};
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
  return outcome::Lost{};
}

// --- the handshake ---------------------------------------------------------------

void Session::handle_received(Connection::Item item, base::Instant now, base::WallTime wall) {
  if (!take<NoWait>("a received text")) {
    return;
  }
  Received got = received_of(std::move(item));
  switch (stage_) {
    case Stage::Challenge: {
      auto nonce = nonce_of(got);
      if (!nonce) {
        finish(std::unexpected(std::move(nonce.error())));
        return;
      }
      nonce_ = std::move(*nonce);
      stage_ = Stage::Proving;
      await(WaitKey{});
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
      if (!got) {
        finish(std::unexpected(std::move(got.error())));
      } else if (!*got) {
        finish(outcome::Lost{});
      } else {
        on_answer(**got, now, wall);
      }
      return;
    case Stage::Connected:
      keep_alive_->heard(now);
      if (!got || !*got) {
        finish(outcome::Lost{});
      } else {
        on_message(**got, now);
      }
      return;
    default:
      return;
  }
}

void Session::handle_key(std::expected<Bytes, Error> public_key, base::Instant) {
  if (!take<WaitKey>("the key")) {
    return;
  }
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
  await(WaitSigned{});
  push(out::Sign{std::move(message)});
}

void Session::handle_signed(std::expected<std::string, Error> signature, base::Instant) {
  if (!take<WaitSigned>("the signature")) {
    return;
  }
  if (!signature) {
    finish(std::unexpected(std::move(signature.error())));
    return;
  }
  if (start_.identity) {
    send(tg::Auth{start_.identity->room_id, std::move(*signature)}, AfterSend::Proof);
    return;
  }
  tg::Enroll m = start_.enroll;
  m.public_key = base::hex(public_key_);
  m.signature = std::move(*signature);
  send(std::move(m), AfterSend::Proof);
}

void Session::handle_sent(std::optional<Error> failed, base::Instant now) {
  const auto sent = take<WaitSent>("a send's result");
  if (!sent) {
    return;
  }
  if (failed) {
    finish(std::unexpected(std::move(*failed)));
    return;
  }
  switch (sent->then) {
    case AfterSend::Proof:
      if (start_.identity) {
        stage_ = Stage::Answer;
        deadline_ = base::saturating_add(now, timing_.answer);
      } else {
        stage_ = Stage::Enrolling;
      }
      return;
    case AfterSend::FirstStatus:
      // The first tick comes at once and is taken here.
      keep_alive_.emplace(now, timing_.ping, timing_.silence);
      stage_ = Stage::Connected;
      return;
    case AfterSend::Ping:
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

void Session::on_answer(const gw::ToRoom& m, base::Instant, base::WallTime wall) {
  if (const auto* r = std::get_if<tr::EnrollResult>(&m)) {
    on_enroll_answer(*r, wall);
  } else if (const auto* a = std::get_if<tr::AuthResult>(&m)) {
    finish(stop_for(a->state));
  } else if (std::holds_alternative<tr::Ping>(m)) {
    send(tg::Pong{}, AfterSend::Next);
  }
}

void Session::on_enroll_answer(const tr::EnrollResult& r, base::WallTime wall) {
  switch (r.state) {
    case gw::EnrollState::Approved:
      if (!r.room_id || !r.public_url) {
        finish(std::unexpected(Error{Error::Kind::NoRoomId, {}}));
        return;
      }
      await(WaitSaved{});
      push(out::SaveIdentity{Identity{start_.server, *r.room_id, *r.public_url}});
      return;
    case gw::EnrollState::Pending:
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
        const auto room =
            std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::max() - wall);
        // Past what the clock holds: the latest time it can hold.
        at = static_cast<std::uint64_t>(room.count()) <= *r.retry_after
                 ? base::WallTime::max()
                 : wall + std::chrono::seconds(*r.retry_after);
      }
      finish(outcome::Stop{phase::WrongCode{at}});
      return;
    }
  }
}

void Session::handle_saved(std::expected<void, Error> saved, base::Instant) {
  if (!take<WaitSaved>("the saved identity")) {
    return;
  }
  if (!saved) {
    finish(std::unexpected(std::move(saved.error())));
    return;
  }
  enter_connected(false);
}

void Session::handle_wake(base::Instant) {
  if (!take<NoWait>("a wake-up")) {
    return;
  }
  if (stage_ == Stage::Answer || stage_ == Stage::Enrolling) {
    // The settings may have changed: close and go again at once.
    close_and_again();
  } else if (stage_ == Stage::Connected) {
    await(WaitSettings{});
    push(out::ReadSettings{});
  }
}

void Session::handle_settings(std::expected<SettingsNow, Error> current, base::Instant) {
  if (!take<WaitSettings>("the settings")) {
    return;
  }
  if (!current) {
    finish(std::unexpected(std::move(current.error())));
  } else if (!(current->settings.server == start_.server && current->settings.enabled &&
               current->enrolled)) {
    close_and_again();
  }
}

void Session::handle_timeout(base::Instant now) {
  if (!take<NoWait>("a timeout") || now < next_timeout()) {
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
      if (!keep_alive_->tick(now)) {
        finish(outcome::Lost{});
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
  stage_ = Stage::Greeting;
  sharing_ = sharing;
  push(out::ShowPhase{phase::Connected{sharing}});
  // The first status marks both values seen.
  await(WaitReports{});
  push(out::ReadReports{true, true});
}

// A status carries both values as they are when it is built, whichever
// change led to it.
void Session::status(bool mark_presence, bool mark_health) {
  await(WaitReports{});
  push(out::ReadReports{mark_presence, mark_health});
}

void Session::handle_reports(Reports current, base::Instant) {
  if (!take<WaitReports>("the reports")) {
    return;
  }
  send(tg::Status{current.presence.first, std::string(base::kVersion), current.presence.second,
                  std::move(current.health)},
       stage_ == Stage::Greeting ? AfterSend::FirstStatus : AfterSend::Next);
}

void Session::on_message(const gw::ToRoom& m, base::Instant) {
  if (const auto* s = std::get_if<tr::Sharing>(&m)) {
    sharing_ = s->sharing;
    push(out::Sharing{s->sharing});
  } else if (std::holds_alternative<tr::Ping>(m)) {
    send(tg::Pong{}, AfterSend::Next);
  } else if (const auto* start = std::get_if<tr::SessionStart>(&m)) {
    await(WaitHandler{start->session_id, client_address(start->client_ip)});
    push(out::StartBrowser{start->session_id});
  } else if (const auto* sig = std::get_if<tr::Signal>(&m)) {
    push(out::SignalBrowser{sig->session_id, sig->payload});
  } else if (const auto* end = std::get_if<tr::SessionEnd>(&m)) {
    push(out::DropBrowser{end->session_id, false});
  } else if (const auto* man = std::get_if<tr::Managed>(&m)) {
    await(WaitManaged{});
    push(out::ApplyManaged{man->revision, man->group, man->settings, man->background});
  } else if (const auto* bg = std::get_if<tr::Background>(&m)) {
    await(WaitBackground{});
    push(out::StoreBackground{bg->sha256, bg->ext, bg->data});
  } else if (const auto* auth = std::get_if<tr::AuthResult>(&m)) {
    finish(stop_for(auth->state));
  }
}

void Session::handle_handler(bool present, base::Instant) {
  auto start = take<WaitHandler>("the browser handler");
  if (!start) {
    return;
  }
  std::string id = std::move(start->session_id);
  if (!present) {
    send(tg::SessionEnd{std::move(id), "unsupported", false}, AfterSend::Next);
    return;
  }
  if (!start_.media_ip) {
    // The media socket is IPv4: a candidate on the IPv6 route would be
    // answered but never receive anything.
    push(out::Log{"browser session refused: no IPv4 address for media beside " +
                  start_.local_ip.to_string() + " on the route to the gateway"});
    send(tg::SessionEnd{std::move(id), "unsupported", false}, AfterSend::Next);
    return;
  }
  push(out::RunBrowser{std::move(id), start->client, *start_.media_ip});
}

void Session::handle_managed(std::expected<std::optional<std::string>, Error> applied,
                             base::Instant) {
  if (!take<WaitManaged>("the applied group settings")) {
    return;
  }
  if (!applied) {
    push(out::Log{applied.error().text()});
  } else if (*applied) {
    send(tg::NeedBackground{std::move(**applied)}, AfterSend::NeedStatus);
    return;
  }
  status();
}

void Session::handle_background(std::expected<void, Error> stored, base::Instant) {
  if (!take<WaitBackground>("the stored background")) {
    return;
  }
  if (!stored) {
    push(out::Log{"managed background: " + stored.error().text()});
    return;
  }
  status();
}

void Session::handle_report_changed(Report changed, base::Instant) {
  if (take<NoWait>("a report's change") && connected()) {
    status(changed == Report::Presence, changed == Report::Health);
  }
}

void Session::handle_reports_gone(base::Instant) {
  if (take<NoWait>("the reports' end") && connected()) {
    finish(outcome::Lost{});
  }
}

void Session::handle_queued(gw::ToGateway message, base::Instant) {
  if (!take<NoWait>("a queued message") || !connected()) {
    return;
  }
  if (const auto* end = std::get_if<tg::SessionEnd>(&message)) {
    push(out::DropBrowser{end->session_id, true});
  }
  send(std::move(message), AfterSend::Next);
}

}  // namespace relay::core
