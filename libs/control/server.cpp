#include "control/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

#include "base/text.hpp"
#include "pairing/browser.hpp"
#include "pairing/pake.hpp"
#include "pairing/resume.hpp"

namespace control::server {

using session::End;
namespace asio = boost::asio;

namespace {

base::Instant now() { return std::chrono::steady_clock::now(); }

std::string text(const IpAddress& ip) { return ip.to_string(); }

protocol::Hex hex(const Key& k) {
  return protocol::Hex{std::vector<std::uint8_t>(k.begin(), k.end())};
}

// Whole seconds, rounded up.
std::uint64_t ceil_secs(base::Duration d) {
  using namespace std::chrono;
  if (d <= base::Duration::zero()) {
    return 0;
  }
  const auto s = duration_cast<seconds>(d);
  return static_cast<std::uint64_t>(s.count()) + (s < d ? 1 : 0);
}

std::uint64_t whole_secs(base::Duration d) {
  if (d <= base::Duration::zero()) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string_view device_word(protocol::ClientKind k) {
  switch (k) {
    case protocol::ClientKind::Desktop:
      return "computer";
    case protocol::ClientKind::Mobile:
      return "device";
    case protocol::ClientKind::Browser:
      return "browser";
  }
  return "computer";
}

bool farewell(End e) {
  switch (e) {
    case End::PairingTimeout:
    case End::HeartbeatLost:
    case End::NotSharing:
    case End::ProtocolError:
    case End::EndedByRoom:
      return true;
    default:
      return false;
  }
}

json::Value obj() { return json::Value::object(); }

// The audit fields that name a presenter connection.
json::Value conn_ip(std::uint64_t conn, const IpAddress& ip) {
  json::Value out = obj();
  out.add("conn", json::Value::number(conn));
  out.add("ip", json::Value::string(text(plain(ip))));
  return out;
}

}  // namespace

// --- small helpers ------------------------------------------------------------------

IpAddress plain(const IpAddress& ip) { return pairing::limit::canonical(ip); }

std::string capped(std::string_view t) { return std::string(base::cut_scalars(t, kNameCap)); }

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
      if (auto r = link.poll()) {
        co_return std::move(*r);
      }
      co_return std::unexpected(End::PairingTimeout);
    }
  }
}

async::Task<End> refuse(Control& link, protocol::ErrorCode code, std::string_view message) {
  const protocol::Message m = protocol::Error{code, std::string(message)};
  (void)co_await link.send(m);
  co_return End::ProtocolError;
}

// --- Shared -------------------------------------------------------------------------

Shared::Shared(pairing::code::CodeRotator r, session::Timeouts t, std::vector<VideoCodec> c)
    : view(std::nullopt), rotator(std::move(r)), timeouts(t), codecs(std::move(c)) {}

void Shared::set_view(std::uint32_t width, std::uint32_t height) {
  view.set_if_changed(View{std::pair{width, height}});
}

void Shared::end_session() {
  ends.modify([](std::uint64_t& v) {
    ++v;
    return true;
  });
}

session::Timeouts Shared::copy_timeouts() {
  std::lock_guard lock(timeouts_mutex);
  return timeouts;
}

std::vector<VideoCodec> Shared::copy_codecs() {
  std::lock_guard lock(codecs_mutex);
  return codecs;
}

json::Value Attempt::fields(std::uint64_t conn, const IpAddress& ip) const {
  json::Value out = conn_ip(conn, ip);
  if (extra && extra->is_object()) {
    for (const auto& m : extra->members()) {
      auto& members = out.members();
      auto it = std::find_if(members.begin(), members.end(),
                             [&](const json::Member& x) { return x.key == m.key; });
      if (it != members.end()) {
        it->value = m.value;
      } else {
        out.add(m.key, m.value);
      }
    }
  }
  return out;
}

// --- Server -------------------------------------------------------------------------

Server::Server(TlsConfig t, std::shared_ptr<Shared> s, EventSink e, std::shared_ptr<Media> m,
               const Limits& limits, std::shared_ptr<audit::AuditLog> a)
    : tls(std::move(t)),
      shared(std::move(s)),
      events(std::move(e)),
      audit(std::move(a)),
      permits(async::PermitPool::create(limits.max_pairing)),
      hold(limits.resume_hold),
      limiter(limits.failure_window, limits.lockout, limits.max_failures, limits.code_failures),
      media_(std::move(m)) {}

std::shared_ptr<Server> Server::create(TlsConfig tls, std::shared_ptr<Shared> shared,
                                       EventSink events, std::shared_ptr<Media> media,
                                       const Limits& limits,
                                       std::shared_ptr<audit::AuditLog> audit) {
  return std::make_shared<Server>(std::move(tls), std::move(shared), std::move(events),
                                  std::move(media), limits, std::move(audit));
}

bool Server::set_media(std::shared_ptr<Media> m) {
  std::lock_guard lock(media_mutex_);
  if (media_) {
    return false;
  }
  media_ = std::move(m);
  return true;
}

std::shared_ptr<Media> Server::media() const {
  std::lock_guard lock(media_mutex_);
  return media_;
}

void Server::log(std::string_view line) const {
  if (diagnostic_) {
    diagnostic_(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void Server::emit(Event e) const {
  if (events) {
    events(std::move(e));
  }
}

void Server::record(std::string_view event, json::Value fields) const {
  if (audit) {
    audit->record(event, std::move(fields));
  }
}

bool Server::superseded(std::uint64_t conn) {
  std::lock_guard lock(conns_mutex_);
  return superseded_.contains(conn);
}

void Server::mark_superseded(std::uint64_t conn) {
  {
    std::lock_guard lock(conns_mutex_);
    superseded_.insert(conn);
  }
  supersede.set(conn);
}

bool Server::live(std::uint64_t conn) {
  std::lock_guard lock(conns_mutex_);
  return live_.contains(conn);
}

bool Server::rotate_if(std::uint64_t generation, base::Instant at) {
  std::lock_guard lock(shared->rotator_mutex);
  if (shared->rotator.generation() != generation) {
    return false;
  }
  shared->rotator.rotate(at, std::nullopt);
  return true;
}

// --- pairing ------------------------------------------------------------------------

async::Task<std::expected<Paired, End>> Server::pair(Control& link, base::Instant deadline,
                                                     std::vector<std::uint8_t> binding,
                                                     std::uint64_t conn, IpAddress ip,
                                                     bool may_resume, Attempt& attempt) {
  using Out = std::expected<Paired, End>;
  auto first = co_await recv_until(deadline, link);
  if (!first) {
    co_return std::unexpected(first.error());
  }
  const auto* hello_ptr = std::get_if<protocol::Hello>(&*first);
  if (!hello_ptr) {
    const End e = co_await refuse(link, protocol::ErrorCode::UnexpectedMessage, "expected hello");
    co_return std::unexpected(e);
  }
  const protocol::Hello hello = *hello_ptr;

  json::Value extra = obj();
  extra.add("client_name", json::Value::string(capped(hello.client_name)));
  extra.add("client_os", json::Value::string(capped(hello.client_os)));
  extra.add("client_kind",
            json::Value::string(base::ascii_lower(protocol::debug_name(hello.client_kind))));
  extra.add("client_version", json::Value::string(hello.version.display()));
  attempt.extra = std::move(extra);

  if (hello.version.major != protocol::VERSION.major) {
    attempt.reason = "incompatible_version";
    std::string t = fmt::format("This room uses protocol {} and the client uses {}. Update the {}.",
                                protocol::VERSION.display(), hello.version.display(),
                                hello.version.major == 0 ? "client" : "room server");
    const End e = co_await refuse(link, protocol::ErrorCode::IncompatibleVersion, t);
    co_return std::unexpected(e);
  }

  const std::vector<VideoCodec> room_codecs = shared->copy_codecs();
  std::optional<VideoCodec> chosen;
  for (auto c : hello.video_codecs) {
    if (std::find(room_codecs.begin(), room_codecs.end(), c) != room_codecs.end()) {
      chosen = c;
      break;
    }
  }
  if (!chosen) {
    std::string t =
        fmt::format("No video format in common: this {} can send {}, and this room can show {}.",
                    device_word(hello.client_kind), media_types::codec::list(hello.video_codecs),
                    media_types::codec::list(room_codecs));
    {
      std::lock_guard lock(shared->undecodable_mutex);
      for (const auto& [codec, reason] : shared->undecodable) {
        if (std::find(hello.video_codecs.begin(), hello.video_codecs.end(), codec) !=
            hello.video_codecs.end()) {
          t += fmt::format(" This room can't show {}: {}", codec.name(), reason);
        }
      }
    }
    log(fmt::format("control: {}: refused: {}", text(ip), t));
    attempt.reason = "no_common_codec";
    const End e = co_await refuse(link, protocol::ErrorCode::NoCommonCodec, t);
    co_return std::unexpected(e);
  }

  if (hello.resume) {
    if (may_resume) {
      Out r = co_await resume(link, *hello.resume, std::move(binding), conn, ip, *chosen, hello,
                              attempt);
      co_return r;
    }
    const End e =
        co_await refuse(link, protocol::ErrorCode::ResumeFailed, "Only apps can resume a session.");
    co_return std::unexpected(e);
  }

  bool busy = false;
  {
    std::lock_guard lock(current_mutex);
    busy = current.has_value();
  }
  if (busy) {
    const protocol::Message m = protocol::Busy{};
    if (auto e = co_await link.send(m)) {
      co_return std::unexpected(*e);
    }
    co_return std::unexpected(End::Busy);
  }

  std::optional<base::Duration> locked;
  {
    std::lock_guard lock(limiter_mutex);
    locked = limiter.locked_for(ip, now());
  }
  if (locked) {
    const std::uint64_t secs = ceil_secs(*locked);
    attempt.reason = "locked_out";
    attempt.locked_out_secs = secs;
    const protocol::Message m = protocol::PakeFail{protocol::PakeFailure::LockedOut, secs};
    if (auto e = co_await link.send(m)) {
      co_return std::unexpected(*e);
    }
    co_return std::unexpected(End::PairingFailed);
  }

  std::vector<std::string> codes;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared->rotator_mutex);
    codes = shared->rotator.valid_codes(now());
    generation = shared->rotator.generation();
  }
  auto started = pairing::pake::ServerPake::start(codes, binding);
  if (!started) {
    co_return std::unexpected(End::ProtocolError);
  }
  {
    protocol::Pake p;
    for (const auto& c : started->candidates) {
      p.candidates.push_back(protocol::Hex{std::vector<std::uint8_t>(c.begin(), c.end())});
    }
    const protocol::Message m = std::move(p);
    if (auto e = co_await link.send(m)) {
      co_return std::unexpected(*e);
    }
  }

  auto second = co_await recv_until(deadline, link);
  if (!second) {
    co_return std::unexpected(second.error());
  }
  const auto* pake_msg = std::get_if<protocol::Pake>(&*second);
  if (!pake_msg) {
    const End e = co_await refuse(link, protocol::ErrorCode::UnexpectedMessage, "expected pake");
    co_return std::unexpected(e);
  }
  std::vector<pairing::pake::Reply> replies;
  for (const auto& r : pake_msg->replies) {
    replies.push_back({r.packet.bytes, r.mac.bytes});
  }
  auto checked = std::move(started->pake).finish(replies);
  if (!checked) {
    attempt.reason = "pake_error";
    const std::string_view why = pairing::pake::message(checked.error());
    const End e = co_await refuse(link, protocol::ErrorCode::Other, why);
    co_return std::unexpected(e);
  }

  if (!*checked) {
    const base::Instant at = now();
    pairing::limit::FailOutcome outcome;
    {
      std::lock_guard lock(limiter_mutex);
      outcome = limiter.failed(ip, generation, at);
    }
    if (outcome.replace_code && rotate_if(generation, at)) {
      log("control: too many wrong codes; code replaced");
      json::Value f = obj();
      f.add("reason", json::Value::string("too_many_wrong_codes"));
      f.add("ip", json::Value::string(text(ip)));
      record("code_rotated", std::move(f));
      emit(Event{Event::CodeReplaced{}});
    }
    attempt.reason = "wrong_code";
    std::optional<std::uint64_t> retry;
    if (outcome.locked) {
      retry = ceil_secs(*outcome.locked);
      attempt.locked_out_secs = retry;
      log(fmt::format("control: {}: wrong code; locked out for {} s", text(ip), *retry));
    } else {
      log(fmt::format("control: {}: wrong code", text(ip)));
    }
    const protocol::Message m = protocol::PakeFail{protocol::PakeFailure::WrongCode, retry};
    if (auto e = co_await link.send(m)) {
      co_return std::unexpected(*e);
    }
    co_return std::unexpected(End::PairingFailed);
  }

  // The token is drawn before the room is claimed, so a failing random source
  // never leaves the room taken.
  Key token{};
  if (!pairing::os_random(token)) {
    co_return std::unexpected(End::ProtocolError);
  }
  bool taken = false;
  {
    std::lock_guard lock(current_mutex);
    if (current) {
      taken = true;
    } else {
      current = conn;
    }
  }
  if (taken) {
    const protocol::Message m = protocol::Busy{};
    if (auto e = co_await link.send(m)) {
      co_return std::unexpected(*e);
    }
    co_return std::unexpected(End::Busy);
  }
  const bool resumes = may_resume && hello.resumes;
  protocol::PakeOk ok;
  ok.mac = hex((*checked)->server_mac);
  ok.token = hex(token);
  ok.video_codecs = room_codecs;
  ok.video_tracks = shared->video_tracks.load();
  ok.audio = shared->audio.load();
  if (resumes && hold > base::Duration::zero()) {
    ok.resume_secs = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(whole_secs(hold), std::numeric_limits<std::uint32_t>::max()));
  }
  const protocol::Message m = std::move(ok);
  if (auto e = co_await link.send(m)) {
    std::lock_guard lock(current_mutex);
    if (current == conn) {
      current.reset();
    }
    co_return std::unexpected(*e);
  }
  Paired p;
  p.name = hello.client_name;
  p.os = hello.client_os;
  p.kind = hello.client_kind;
  p.codec = *chosen;
  p.token = token;
  p.key = (*checked)->session_key;
  p.resumed = false;
  p.resumes = resumes;
  co_return p;
}

// --- resume -------------------------------------------------------------------------

async::Task<std::expected<Paired, End>> Server::resume(
    Control& link, const protocol::Resume& request, std::vector<std::uint8_t> binding,
    std::uint64_t conn, IpAddress ip, VideoCodec codec, const protocol::Hello& hello,
    Attempt& attempt) {
  bool ok = false;
  Key matched{}, next{}, token{};
  std::uint64_t old_id = 0;
  std::optional<End> old_held;
  std::optional<std::uint64_t> old_current;
  {
    std::lock_guard seat_lock(seat_mutex);
    if (seat && pairing::pake::ct_eq(seat->token, request.session.bytes)) {
      for (const auto& k : seat->keys) {
        if (pairing::resume::check_client(k, binding, request.mac.bytes)) {
          matched = k;
          ok = true;
          break;
        }
      }
    }
    if (ok) {
      // Committed before ResumeOk goes out; undone below if it can't be sent.
      next = pairing::resume::next_key(matched, binding);
      seat->keys = {matched, next};
      token = seat->token;
      old_id = seat->id;
      old_held = seat->held;
      seat->id = conn;
      seat->held.reset();
      std::lock_guard current_lock(current_mutex);
      old_current = current;
      current = conn;
    }
  }
  if (!ok) {
    log(fmt::format("control: {}: can't resume: no such session, or its proof didn't check out",
                    text(ip)));
    attempt.reason = "resume_failed";
    const protocol::Message m =
        protocol::Error{protocol::ErrorCode::ResumeFailed,
                        "The room can't take this presenter back: the session has ended."};
    (void)co_await link.send(m);
    co_return std::unexpected(End::PairingFailed);
  }

  const protocol::Message reply =
      protocol::ResumeOk{hex(pairing::resume::server_mac(matched, binding))};
  if (auto e = co_await link.send(reply)) {
    bool restart_hold = false;
    const bool old_live = live(old_id);
    {
      std::lock_guard seat_lock(seat_mutex);
      if (seat && seat->token == token && seat->id == conn) {
        seat->id = old_id;
        seat->held = old_held;
        // The old connection ended while ResumeOk was on its way: its seat is
        // now held like any dropped presenter's.
        if (!seat->held && !old_live) {
          seat->held = End::Disconnected;
        }
        restart_hold = seat->held.has_value();
        std::lock_guard current_lock(current_mutex);
        if (current == conn) {
          current = old_current;
        }
      }
    }
    if (restart_hold) {
      auto ex = co_await asio::this_coro::executor;
      expire_later(ex, old_id);
    }
    co_return std::unexpected(*e);
  }
  if (!old_held) {
    mark_superseded(old_id);
  }
  Paired p;
  p.name = hello.client_name;
  p.os = hello.client_os;
  p.kind = hello.client_kind;
  p.codec = codec;
  p.token = token;
  p.key = next;
  p.resumed = true;
  p.resumes = true;
  co_return p;
}

Server::After Server::after(std::uint64_t conn, End end) {
  bool taken_over = false;
  {
    std::lock_guard lock(conns_mutex_);
    live_.erase(conn);
    taken_over = superseded_.erase(conn) != 0;
  }
  if (taken_over) {
    return {AfterKind::Superseded, {}};
  }
  std::lock_guard lock(seat_mutex);
  if (!seat) {
    return {};
  }
  if (seat->id != conn) {
    return {AfterKind::Superseded, {}};
  }
  if (end == End::HeartbeatLost || end == End::Disconnected) {
    seat->held = end;
    return {AfterKind::Held, {}};
  }
  After a{AfterKind::Taken, seat->started};
  seat.reset();
  return a;
}

void Server::expire_later(const boost::asio::any_io_executor& ex, std::uint64_t conn) {
  asio::co_spawn(ex, expiry(shared_from_this(), conn), asio::detached);
}

async::Task<void> Server::expiry(std::shared_ptr<Server> self, std::uint64_t conn) {
  auto ends = self->shared->ends.subscribe(true);
  auto sig = async::WakeSignal::create();
  ends.listen(sig);
  const base::Instant deadline = base::saturating_add(now(), self->hold);
  bool by_room = false;
  for (;;) {
    if (ends.changed()) {
      by_room = true;
      break;
    }
    if (ends.writer_gone()) {
      co_await async::sleep_until(deadline);
      break;
    }
    if (!co_await sig->wait_until(deadline)) {
      by_room = ends.changed();
      break;
    }
  }
  std::optional<End> held;
  base::Instant started{};
  {
    std::lock_guard seat_lock(self->seat_mutex);
    if (!self->seat || self->seat->id != conn || !self->seat->held) {
      co_return;
    }
    held = self->seat->held;
    started = self->seat->started;
    self->seat.reset();
    std::lock_guard current_lock(self->current_mutex);
    self->current.reset();
  }
  const End e = by_room ? End::EndedByRoom : *held;
  self->log(fmt::format("control: held session ended ({}; not resumed)", session::display(e)));
  if (auto m = self->media()) {
    m->stop();
  }
  json::Value f = obj();
  f.add("conn", json::Value::number(conn));
  f.add("reason", json::Value::string(std::string(session::name(e))));
  f.add("resumed", json::Value::boolean(false));
  f.add("duration_secs", json::Value::number(whole_secs(now() - started)));
  self->record("session_ended", std::move(f));
  self->emit(Event{Event::Ended{e}});
}

// --- session loop -------------------------------------------------------------------

async::Task<protocol::Message> Server::answer(const protocol::Offer& offer, IpAddress ip,
                                              IpAddress room,
                                              const std::optional<SdpBinding>& binding) {
  std::string error;
  std::optional<std::string> sdp;
  if (auto m = media()) {
    auto [tx, rx] = async::oneshot<OfferReply>();
    m->offer(offer.sdp, room, shared->copy_codecs(), std::move(tx));
    std::optional<OfferReply> got;
    const base::Instant until = base::saturating_add(now(), kOfferWait);
    const auto status = co_await rx.receive_until(until, got);
    if (status == async::OneShotStatus::Ready) {
      if (*got) {
        sdp = std::move(**got);
      } else {
        error = std::move(got->error());
      }
    } else if (status == async::OneShotStatus::Dropped) {
      error = "the media receiver stopped";
    } else {
      error = "the media receiver didn't answer in time";
    }
  } else {
    error = "this room can't receive video";
  }
  if (sdp) {
    protocol::Answer a;
    a.sdp = std::move(*sdp);
    if (binding) {
      if (auto mac = pairing::browser::sdp_mac(binding->key, true, a.sdp, binding->context)) {
        a.mac = hex(*mac);
      }
    }
    co_return protocol::Message{std::move(a)};
  }
  log(fmt::format("control: {}: no media: {}", text(ip), error));
  co_return protocol::Message{protocol::Error{protocol::ErrorCode::Other, std::move(error)}};
}

async::Task<std::optional<End>> Server::handle(Control& link, session::Session& session,
                                               protocol::Message message, std::uint64_t conn,
                                               IpAddress ip, IpAddress room,
                                               const std::optional<SdpBinding>& binding) {
  if (auto* offer = std::get_if<protocol::Offer>(&message)) {
    if (binding) {
      const auto expected =
          pairing::browser::sdp_mac(binding->key, false, offer->sdp, binding->context);
      const bool passes =
          offer->mac && expected && pairing::pake::ct_eq(*expected, offer->mac->bytes);
      if (!passes) {
        log(fmt::format("control: {}: offer failed its check; ended", text(ip)));
        json::Value f = conn_ip(conn, ip);
        record("sdp_check_failed", std::move(f));
        const End e =
            co_await refuse(link, protocol::ErrorCode::Other, "The offer failed its check.");
        co_return e;
      }
    }
    const protocol::Message reply = co_await answer(*offer, ip, room, binding);
    co_return co_await link.send(reply);
  }
  if (auto* st = std::get_if<protocol::State>(&message)) {
    auto changed = session.set_share(st->state, now());
    if (!changed) {
      co_return End::ProtocolError;
    }
    if (*changed) {
      const session::State s = **changed;
      log(fmt::format("control: {}: {}", text(ip), session::debug_name(s)));
      json::Value f = conn_ip(conn, ip);
      f.add("state", json::Value::string(base::ascii_lower(session::debug_name(s))));
      record("state", std::move(f));
      emit(Event{Event::StateChanged{s}});
    }
    co_return std::nullopt;
  }
  if (auto* au = std::get_if<protocol::Audio>(&message)) {
    log(fmt::format("control: {}: audio {}", text(ip), protocol::debug_name(au->audio)));
    if (auto m = media()) {
      m->audio(au->audio == protocol::OnOff::On);
    }
    co_return std::nullopt;
  }
  if (auto* vr = std::get_if<protocol::VideoRegion>(&message)) {
    std::optional<Region> region;
    if (vr->active && vr->width != 0 && vr->height != 0) {
      region = Region{vr->x, vr->y, vr->width, vr->height};
    }
    if (auto m = media()) {
      m->video_region(region);
    }
    co_return std::nullopt;
  }
  if (std::holds_alternative<protocol::Heartbeat>(message) ||
      std::holds_alternative<protocol::Unknown>(message)) {
    co_return std::nullopt;
  }
  if (std::holds_alternative<protocol::Bye>(message)) {
    co_return End::ClientLeft;
  }
  log(fmt::format("control: {}: unexpected {}", text(ip), protocol::debug(message)));
  co_return End::ProtocolError;
}

async::Task<End> Server::run(Control& link, session::Session& session, std::uint64_t conn,
                             IpAddress ip, IpAddress room, std::optional<SdpBinding> binding) {
  auto sig = async::WakeSignal::create();
  link.listen(sig);
  auto view_sub = shared->view.subscribe(false);
  view_sub.listen(sig);
  auto ends_sub = shared->ends.subscribe(true);
  ends_sub.listen(sig);
  auto sup_sub = supersede.subscribe(true);
  sup_sub.listen(sig);
  base::Instant next_tick = now();
  std::minstd_rand rng(static_cast<std::uint32_t>(
      conn * 2654435761u ^ static_cast<std::uint64_t>(now().time_since_epoch().count())));
  constexpr int kSources = 6;
  for (;;) {
    session.set_timeouts(shared->copy_timeouts());
    if (auto e = session.check(now())) {
      co_return *e;
    }
    const base::Instant deadline = session.deadline();
    const int start = static_cast<int>(rng() % kSources);
    bool acted = false;
    for (int i = 0; i < kSources && !acted; ++i) {
      switch ((start + i) % kSources) {
        case 0: {
          auto r = link.poll();
          if (!r) {
            break;
          }
          acted = true;
          if (!*r) {
            co_return r->error();
          }
          session.heard(now());
          auto e = co_await handle(link, session, std::move(**r), conn, ip, room, binding);
          if (e) {
            co_return *e;
          }
          break;
        }
        case 1:
          if (now() >= deadline) {
            acted = true;  // the next turn's check decides
          }
          break;
        case 2:
          if (ends_sub.changed()) {
            co_return End::EndedByRoom;
          }
          break;
        case 3:
          if (sup_sub.changed()) {
            acted = true;
            (void)sup_sub.get_and_mark();
            if (superseded(conn)) {
              co_return End::Disconnected;
            }
          }
          break;
        case 4:
          if (view_sub.changed()) {
            acted = true;
            if (const auto v = view_sub.get_and_mark()) {
              const protocol::Message m = protocol::View{v->first, v->second};
              if (auto e = co_await link.send(m)) {
                co_return *e;
              }
            }
          }
          break;
        case 5:
          if (now() >= next_tick) {
            acted = true;
            const protocol::Message m = protocol::Heartbeat{};
            if (auto e = co_await link.send(m)) {
              co_return *e;
            }
            next_tick = base::saturating_add(now(), kTick);
          }
          break;
      }
    }
    if (!acted) {
      (void)co_await sig->wait_until(std::min(deadline, next_tick));
    }
  }
}

// --- presenter routine --------------------------------------------------------------

async::Task<End> Server::presenter(Control& link, std::vector<std::uint8_t> binding,
                                   std::optional<async::Permit> permit, session::Session session,
                                   IpAddress ip, IpAddress room,
                                   std::optional<std::vector<std::uint8_t>> browser) {
  const std::uint64_t conn = next_conn.fetch_add(1);
  Attempt attempt;
  auto result = co_await pair(link, session.deadline(), binding, conn, ip, !browser, attempt);
  End end = End::ProtocolError;
  bool said_goodbye_allowed = true;
  if (!result) {
    end = result.error();
    json::Value f = attempt.fields(conn, ip);
    f.add("reason", json::Value::string(attempt.reason ? std::string(*attempt.reason)
                                                       : std::string(session::name(end))));
    if (attempt.locked_out_secs) {
      f.add("locked_out_secs", json::Value::number(*attempt.locked_out_secs));
    }
    record("pairing_failed", std::move(f));
  } else {
    Paired p = std::move(*result);
    if (permit) {
      permit->release();
    }
    const base::Instant paired_at = now();
    if (!session.paired(paired_at)) {
      std::fprintf(stderr, "control: was pairing\n");
      std::abort();
    }
    if (p.resumed) {
      log(fmt::format("control: {}: {} resumed its session", text(ip), base::quote_capped(p.name)));
      record("resumed", attempt.fields(conn, ip));
      emit(Event{Event::Resumed{}});
    } else {
      // The OS text is quoted and cut like the name: both come from the peer.
      log(fmt::format("control: {}: paired with {} ({})", text(ip), base::quote_capped(p.name),
                      base::quote_capped(p.os)));
      record("paired", attempt.fields(conn, ip));
      if (p.resumes && hold > base::Duration::zero()) {
        std::lock_guard lock(seat_mutex);
        seat = Seat{{p.key}, paired_at, conn, p.token, std::nullopt};
      }
      emit(Event{Event::Paired{p.name, p.os, ip, p.codec, p.kind}});
    }
    emit(Event{Event::StateChanged{session::State::Connected}});
    {
      std::lock_guard lock(conns_mutex_);
      live_.insert(conn);
    }
    link.paired(media());
    std::optional<SdpBinding> sdp_binding;
    if (browser) {
      sdp_binding = SdpBinding{p.key, *browser};
    }
    end = co_await run(link, session, conn, ip, room, std::move(sdp_binding));
    const After a = after(conn, end);
    if (a.kind == AfterKind::Held) {
      log(fmt::format("control: {}: {}; holding the session {} s to resume", text(ip),
                      session::display(end), whole_secs(hold)));
      json::Value f = conn_ip(conn, ip);
      f.add("reason", json::Value::string(std::string(session::name(end))));
      record("held", std::move(f));
      emit(Event{Event::Held{}});
      auto ex = co_await asio::this_coro::executor;
      expire_later(ex, conn);
      said_goodbye_allowed = false;
    } else if (a.kind == AfterKind::Superseded) {
      log(fmt::format("control: {}: superseded by its resumed connection", text(ip)));
      said_goodbye_allowed = false;
    } else {
      bool relayed = false;
      if (auto m = media()) {
        relayed = m->relayed();
        m->stop();
      }
      {
        std::lock_guard lock(current_mutex);
        if (current == conn) {
          current.reset();
        }
      }
      const base::Instant from = a.kind == AfterKind::Taken ? a.started : paired_at;
      json::Value f = conn_ip(conn, ip);
      f.add("reason", json::Value::string(std::string(session::name(end))));
      f.add("duration_secs", json::Value::number(whole_secs(now() - from)));
      if (browser) {
        f.add("relayed", json::Value::boolean(relayed));
      }
      record("session_ended", std::move(f));
      emit(Event{Event::Ended{end}});
    }
  }
  if (said_goodbye_allowed && farewell(end)) {
    const protocol::Message bye = protocol::Bye{};
    (void)co_await link.send(bye);
  }
  if (permit) {
    permit->release();
  }
  co_return end;
}

}  // namespace control::server
