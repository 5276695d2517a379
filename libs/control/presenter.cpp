// The presenter core: inputs, outputs, the pairing handshake and the end.
#include "control/presenter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "control/presenter_util.hpp"
#include "pairing/resume.hpp"

namespace control::server {

using session::End;

Presenter::Presenter(Context context, session::Session session)
    : ctx_(std::move(context)), session_(session), conn_(ctx_.room.number()) {}

// --- inputs and outputs ---------------------------------------------------------------

namespace {

// An input as the out-of-turn line names it.
struct Named {
  std::string_view operator()(const in::Message&) const { return "a message"; }
  std::string_view operator()(const in::Sent&) const { return "a send's result"; }
  std::string_view operator()(const in::Offered&) const { return "the media side's answer"; }
  std::string_view operator()(const in::MediaEnded&) const { return "the media's end"; }
  std::string_view operator()(const in::Timeout&) const { return "a timeout"; }
  std::string_view operator()(const in::RoomEnded&) const { return "the room's end-session"; }
  std::string_view operator()(const in::Superseded&) const { return "a resume's take-over"; }
  std::string_view operator()(const in::View&) const { return "a view size"; }
};

}  // namespace

Presenter::Awaited Presenter::brings(const Input& input) {
  struct Result {
    Awaited operator()(const in::Sent&) const { return Awaited::Sent; }
    Awaited operator()(const in::Offered&) const { return Awaited::Offered; }
    Awaited operator()(const in::MediaEnded&) const { return Awaited::MediaEnded; }
    // news
    Awaited operator()(const in::Message&) const { return Awaited::Nothing; }
    Awaited operator()(const in::Timeout&) const { return Awaited::Nothing; }
    Awaited operator()(const in::RoomEnded&) const { return Awaited::Nothing; }
    Awaited operator()(const in::Superseded&) const { return Awaited::Nothing; }
    Awaited operator()(const in::View&) const { return Awaited::Nothing; }
  };
  return std::visit(Result{}, input);
}

void Presenter::handle_input(Input input, base::Instant now) {
  if (phase_ == Phase::Done) {
    return;
  }
  // The one check of the turn: the awaited result, or news while nothing is
  // awaited; an offer's wait also takes its deadline.
  const Awaited result = brings(input);
  if (result != awaited_ &&
      !(awaited_ == Awaited::Offered && std::holds_alternative<in::Timeout>(input))) {
    out_of_turn(input, now);
    return;
  }
  if (result != Awaited::Nothing) {
    awaited_ = Awaited::Nothing;  // taken
  }
  std::visit(base::overloaded{
                 [&](in::Message& m) { on_received(std::move(m.received), now); },
                 [&](in::Sent& s) { on_sent(s.failed, now); },
                 [&](in::Offered& o) { answer(std::move(o)); },
                 [&](in::MediaEnded& m) { ended_for_good(m.relayed, now); },
                 [&](in::Timeout&) { on_timeout(now); },
                 [&](in::RoomEnded&) { on_room_ended(now); },
                 [&](in::Superseded&) { on_superseded(now); },
                 [&](in::View& v) { on_view(v.view, now); },
             },
             input);
}

// The driver fed what the core didn't await. What was awaited counts as
// failed, so that whatever it held (the room, a resumed seat) goes back, and
// the session ends as a protocol error.
void Presenter::out_of_turn(const Input& input, base::Instant now) {
  const Error error{Error::Kind::OutOfTurn, std::string(std::visit(Named{}, input))};
  log(fmt::format("{}: {}", text(ctx_.ip), error.text()));
  switch (std::exchange(awaited_, Awaited::Nothing)) {
    case Awaited::Sent:
      on_sent(End::ProtocolError, now);
      break;
    case Awaited::MediaEnded:
      ended_for_good(false, now);
      break;
    case Awaited::Nothing:
    case Awaited::Offered:
      break;
  }
  end(End::ProtocolError, now);  // nothing more when the end is under way already
}

void Presenter::on_received(Received received, base::Instant now) {
  switch (phase_) {
    case Phase::Hello:
      on_hello(std::move(received), now);
      break;
    case Phase::Replies:
      on_replies(std::move(received), now);
      break;
    case Phase::Session:
      if (turn_ends(now)) {
        return;
      }
      if (!received) {
        end(received.error(), now);
        return;
      }
      session_.heard(now);
      on_message(std::move(*received), now);
      break;
    case Phase::Closing:
    case Phase::Done:
      break;
  }
}

void Presenter::on_sent(std::optional<End> failed, base::Instant now) {
  switch (then_) {
    case Then::End:
      end(then_end_, now);
      break;
    case Then::EndUnlessLost:
      // A lost link is the truer reason than the one planned.
      end(failed.value_or(then_end_), now);
      break;
    case Then::Replies:
      if (failed) {
        end(*failed, now);
      } else {
        phase_ = Phase::Replies;
      }
      break;
    case Then::ResumeOk:
      resume_sent(failed, now);
      break;
    case Then::PakeOk:
      if (failed) {
        // Claimed before PakeOk went out: a presenter that never heard it mustn't keep the room.
        ctx_.room.release(conn_);
        end(*failed, now);
      } else {
        paired(now);
      }
      break;
    case Then::Heartbeat:
      next_tick_ = base::saturating_add(now, kTick);
      [[fallthrough]];
    case Then::Next:
      if (failed) {
        end(*failed, now);
      }
      break;
    case Then::Bye:
      finish();
      break;
    case Then::EndMedia:
      end_media();  // whether or not the Bye went out
      break;
  }
}

void Presenter::on_timeout(base::Instant now) {
  switch (phase_) {
    case Phase::Hello:
      if (now >= session_.deadline() || (ctx_.hello_by && now >= *ctx_.hello_by)) {
        end(End::PairingTimeout, now);
      }
      break;
    case Phase::Replies:
      if (now >= session_.deadline()) {
        end(End::PairingTimeout, now);
      }
      break;
    case Phase::Session:
      if (awaited_ == Awaited::Offered) {
        if (now >= offer_deadline_) {
          awaited_ = Awaited::Nothing;
          answer(in::Offered{OfferReply(std::unexpected(Error{Error::Kind::MediaLate})), false});
        }
        return;
      }
      if (turn_ends(now)) {
        return;
      }
      if (now >= next_tick_) {
        send(protocol::Heartbeat{}, Then::Heartbeat);
      }
      break;
    case Phase::Closing:
    case Phase::Done:
      break;
  }
}

void Presenter::on_room_ended(base::Instant now) {
  if (phase_ == Phase::Session && !turn_ends(now)) {
    end(End::EndedByRoom, now);
  }
}

void Presenter::on_superseded(base::Instant now) {
  // The watch holds only the latest number: the room knows whether it was this connection.
  if (phase_ == Phase::Session && !turn_ends(now) && ctx_.room.superseded(conn_)) {
    end(End::Disconnected, now);
  }
}

void Presenter::on_view(Shared::View view, base::Instant now) {
  if (phase_ == Phase::Session && !turn_ends(now) && view) {
    send(protocol::View{view->first, view->second}, Then::Next);
  }
}

std::optional<Output> Presenter::poll_output() {
  if (next_output_ == outputs_.size()) {
    outputs_.clear();
    next_output_ = 0;
    return std::nullopt;
  }
  return std::move(outputs_[next_output_++]);
}

base::Instant Presenter::next_timeout() const {
  switch (phase_) {
    case Phase::Hello:
      return ctx_.hello_by ? std::min(session_.deadline(), *ctx_.hello_by) : session_.deadline();
    case Phase::Replies:
      return session_.deadline();
    case Phase::Session:
      return awaited_ == Awaited::Offered ? offer_deadline_
                                          : std::min(session_.deadline(), next_tick_);
    case Phase::Closing:
    case Phase::Done:
      break;
  }
  return base::Instant::max();
}

void Presenter::send(protocol::Message m, Then then, End end) {
  outputs_.emplace_back(out::Send{std::move(m)});
  awaited_ = Awaited::Sent;
  then_ = then;
  then_end_ = end;
}

void Presenter::refuse(protocol::ErrorCode code, std::string text) {
  send(protocol::Error{code, std::move(text)}, Then::End, End::ProtocolError);
}

void Presenter::log(std::string text) { outputs_.emplace_back(out::Log{std::move(text)}); }

void Presenter::audit(std::string event, json::Value fields) {
  outputs_.emplace_back(out::Audit{std::move(event), std::move(fields)});
}

void Presenter::emit(Event e) { outputs_.emplace_back(out::Emit{std::move(e)}); }

json::Value Presenter::conn_ip() const { return conn_ip_fields(conn_, ctx_.ip); }

// --- the end --------------------------------------------------------------------------

void Presenter::end(End e, base::Instant now) {
  if (phase_ == Phase::Session) {
    end_session(e, now);
  } else if (phase_ == Phase::Hello || phase_ == Phase::Replies) {
    end_pairing(e, now);
  }
}

void Presenter::end_pairing(End e, base::Instant now) {
  phase_ = Phase::Closing;
  end_ = e;
  guess_.reset();
  pake_.reset();
  const std::string_view reason = attempt_.reason ? *attempt_.reason : session::name(e);
  // A wrong code is judged by the limiter, which bounds how many there are;
  // any other failure before pairing a peer can repeat at will, so it is
  // recorded once per address and minute and must not wipe the audit log.
  if (reason != "wrong_code" && !written(reason, now)) {
    quiet_ = true;
  } else {
    json::Value f = attempt_.fields(conn_, ctx_.ip);
    f.add("reason", json::Value::string(std::string(reason)));
    if (attempt_.locked_out_secs) {
      f.add("locked_out_secs", json::Value::number(*attempt_.locked_out_secs));
    }
    audit::note_left_out(f, pass_.value_or(0));
    audit("pairing_failed", std::move(f));
  }
  farewell();
}

// Whether this attempt's refusal (its lines and its record) is written; the
// gate is asked once, at the refusal's first line.
bool Presenter::written(std::string_view reason, base::Instant now) {
  if (!gated_) {
    gated_ = true;
    pass_ = ctx_.room.pass(fmt::format("pairing_failed/{}", reason), ctx_.ip, now);
  }
  return pass_.has_value();
}

void Presenter::end_session(End e, base::Instant now) {
  phase_ = Phase::Closing;
  end_ = e;
  const Room::After a = ctx_.room.after(conn_, e, now);
  switch (a.kind) {
    case Room::AfterKind::Held: {
      log(fmt::format("{}: {}; holding the session {} s to resume", text(ctx_.ip),
                      session::display(e), whole_secs(ctx_.hold)));
      json::Value f = conn_ip();
      f.add("reason", json::Value::string(std::string(session::name(e))));
      audit("held", std::move(f));
      emit(Event{Event::Held{}});
      outputs_.emplace_back(out::StartHold{conn_, a.until, ends_base_});
      finish();
      return;
    }
    case Room::AfterKind::Superseded:
      log(fmt::format("{}: superseded by its resumed connection", text(ctx_.ip)));
      finish();
      return;
    case Room::AfterKind::Taken:
      started_ = a.started;
      break;
    case Room::AfterKind::None:
      break;
  }
  // A browser's Bye may go on the data channel, which goes with the media
  // session: it is handed over first, and the media side sends what was
  // handed over before it stops.
  if (ctx_.browser && says_goodbye(e)) {
    bye_sent_ = true;
    send(protocol::Bye{}, Then::EndMedia);
    return;
  }
  end_media();
}

void Presenter::end_media() {
  // The media side stops before the room is free for the next presenter.
  outputs_.emplace_back(out::EndMedia{});
  awaited_ = Awaited::MediaEnded;
}

void Presenter::ended_for_good(bool relayed, base::Instant now) {
  ctx_.room.release(conn_);
  const base::Instant from = started_.value_or(paired_at_);
  json::Value f = conn_ip();
  f.add("reason", json::Value::string(std::string(session::name(end_))));
  f.add("duration_secs", json::Value::number(whole_secs(now - from)));
  if (ctx_.browser) {
    f.add("relayed", json::Value::boolean(relayed));
  }
  audit("session_ended", std::move(f));
  emit(Event{Event::Ended{end_}});
  farewell();
}

void Presenter::farewell() {
  if (says_goodbye(end_) && !bye_sent_) {
    send(protocol::Bye{}, Then::Bye);
    return;
  }
  finish();
}

void Presenter::finish() {
  if (ctx_.permit) {
    ctx_.permit->release();
  }
  phase_ = Phase::Done;
  outputs_.emplace_back(out::Done{end_, quiet_, pass_.value_or(0)});
}

// --- pairing succeeded ----------------------------------------------------------------

void Presenter::paired(base::Instant now) {
  // Permits bound handshakes in progress; a paired session no longer needs one.
  if (ctx_.permit) {
    ctx_.permit->release();
  }
  base::check(session_.paired(now).has_value(), "control", "a paired session was not pairing");
  paired_at_ = now;
  const Paired& p = paired_;
  if (p.resumed) {
    log(fmt::format("{}: {} resumed its session", text(ctx_.ip), base::quote_capped(p.name)));
    audit("resumed", attempt_.fields(conn_, ctx_.ip));
    emit(Event{Event::Resumed{}});
  } else {
    // The OS text is quoted and cut like the name: both come from the peer.
    log(fmt::format("{}: paired with {} ({})", text(ctx_.ip), base::quote_capped(p.name),
                    base::quote_capped(p.os)));
    audit("paired", attempt_.fields(conn_, ctx_.ip));
    if (p.resumes && ctx_.hold > base::Duration::zero()) {
      ctx_.room.seat(Seat{{p.key}, now, conn_, p.token, std::nullopt});
    }
    emit(Event{Event::Paired{p.name, p.os, ctx_.ip, p.codec, p.kind}});
  }
  emit(Event{Event::StateChanged{session::State::Connected}});
  outputs_.emplace_back(out::LinkPaired{});
  if (ctx_.browser) {
    sdp_binding_ = SdpBinding{p.key, *ctx_.browser};
  }
  if (!p.resumed) {
    ends_base_ = ctx_.shared.ends();  // a resume counts from its seat's
  }
  ctx_.room.enter(conn_, ends_base_);
  phase_ = Phase::Session;
  next_tick_ = now;  // the first heartbeat goes out at once
}

// --- the hold of a seat ---------------------------------------------------------------

void Hold::handle_timeout(base::Instant now) {
  if (!done_ && now >= until_) {
    expire(false, now);
  }
}

void Hold::handle_room_ends(std::uint64_t ends, base::Instant now) {
  if (!done_ && ends != ends_base_) {
    expire(true, now);
  }
}

template <class O>
void seat_ended(std::vector<O>& out, std::uint64_t conn, End e, base::Instant started,
                base::Instant now) {
  out.emplace_back(
      out::Log{fmt::format("held session ended ({}; not resumed)", session::display(e))});
  out.emplace_back(out::StopMedia{});
  json::Value f = json::Value::object();
  f.add("conn", json::Value::number(conn));
  f.add("reason", json::Value::string(std::string(session::name(e))));
  f.add("resumed", json::Value::boolean(false));
  f.add("duration_secs", json::Value::number(whole_secs(now - started)));
  out.emplace_back(out::Audit{"session_ended", std::move(f)});
  out.emplace_back(out::Emit{Event{Event::Ended{e}}});
}
template void seat_ended(std::vector<Output>&, std::uint64_t, End, base::Instant, base::Instant);
template void seat_ended(std::vector<HoldOutput>&, std::uint64_t, End, base::Instant,
                         base::Instant);

void Hold::expire(bool by_room, base::Instant now) {
  done_ = true;
  const auto expired = room_.expire(conn_);
  if (!expired) {
    return;  // the presenter came back, or the seat ended otherwise
  }
  seat_ended(outputs_, conn_, by_room ? End::EndedByRoom : expired->held, expired->started, now);
}

std::optional<HoldOutput> Hold::poll_output() {
  if (next_output_ == outputs_.size()) {
    outputs_.clear();
    next_output_ = 0;
    return std::nullopt;
  }
  return std::move(outputs_[next_output_++]);
}

}  // namespace control::server
