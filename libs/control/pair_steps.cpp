// The pairing handshake of the presenter core, one named step each.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "control/presenter.hpp"
#include "control/presenter_util.hpp"
#include "pairing/resume.hpp"

namespace control::server {

using session::End;

void Presenter::on_hello(Received received, base::Instant now) {
  if (!received) {
    end(received.error(), now);
    return;
  }
  const auto* hello = std::get_if<protocol::Hello>(&*received);
  if (!hello) {
    refuse(protocol::ErrorCode::UnexpectedMessage, "expected hello");
    return;
  }
  hello_ = *hello;
  note_identity();
  if (version_refused() || codec_refused(now)) {
    return;
  }
  // Before the busy and lock-out checks: the room is busy with this very presenter.
  if (hello_->resume) {
    resume(now);
    return;
  }
  if (busy_refused() || locked_out(now)) {
    return;
  }
  send_candidates(now);
}

// The client fields of every audit line about this attempt.
void Presenter::note_identity() {
  json::Value extra = json::Value::object();
  extra.add("client_name", json::Value::string(cut_to_name_cap(hello_->client_name)));
  extra.add("client_os", json::Value::string(cut_to_name_cap(hello_->client_os)));
  extra.add("client_kind",
            json::Value::string(base::ascii_lower(protocol::debug_name(hello_->client_kind))));
  extra.add("client_version", json::Value::string(hello_->version.display()));
  attempt_.extra = std::move(extra);
}

bool Presenter::version_refused() {
  const protocol::Version v = hello_->version;
  // The minor isn't compared: a presenter of any minor speaks this protocol.
  if (v.major == protocol::VERSION.major) {
    return false;
  }
  attempt_.reason = "incompatible_version";
  refuse(protocol::ErrorCode::IncompatibleVersion,
         fmt::format("This room uses protocol {} and the client uses {}. Update the {}.",
                     protocol::VERSION.display(), v.display(),
                     v.major == 0 ? "client" : "room server"));  // 0 is older than this room
  return true;
}

bool Presenter::codec_refused(base::Instant now) {
  room_codecs_ = ctx_.shared.codecs();
  const auto& offered = hello_->video_codecs;
  for (auto c : offered) {
    if (std::find(room_codecs_.begin(), room_codecs_.end(), c) != room_codecs_.end()) {
      codec_ = c;
      return false;
    }
  }
  std::string t =
      fmt::format("No video format in common: this {} can send {}, and this room can show {}.",
                  device_word(hello_->client_kind), media_types::codec::list(offered),
                  media_types::codec::list(room_codecs_));
  for (const auto& [codec, reason] : ctx_.shared.undecodable()) {
    if (std::find(offered.begin(), offered.end(), codec) != offered.end()) {
      t += fmt::format(" This room can't show {}: {}", codec.name(), reason);
    }
  }
  attempt_.reason = "no_common_codec";
  if (written(*attempt_.reason, now)) {
    log(fmt::format("{}: refused: {}", text(ctx_.ip), t));
  }
  refuse(protocol::ErrorCode::NoCommonCodec, std::move(t));
  return true;
}

// A presenter coming back proves its seat's token and key; neither busy nor
// locked out applies to it.
void Presenter::resume(base::Instant now) {
  if (ctx_.browser) {
    refuse(protocol::ErrorCode::ResumeFailed, "Only apps can resume a session.");
    return;
  }
  const protocol::Resume& request = *hello_->resume;
  resumed_ = ctx_.room.commit_resume(request.session.bytes, request.mac.bytes, ctx_.binding, conn_);
  if (!resumed_) {
    attempt_.reason = "resume_failed";
    if (written(*attempt_.reason, now)) {
      log(fmt::format("{}: can't resume: no such session, or its proof didn't check out",
                      text(ctx_.ip)));
    }
    send(protocol::Error{protocol::ErrorCode::ResumeFailed,
                         "The room can't take this presenter back: the session has ended."},
         Then::End, End::PairingFailed);
    return;
  }
  // Taken before ResumeOk goes out; rolled back if it can't be sent.
  send(protocol::ResumeOk{hex(pairing::resume::server_mac(resumed_->proved, ctx_.binding))},
       Then::ResumeOk);
}

void Presenter::resume_sent(std::optional<End> failed, base::Instant now) {
  if (failed) {
    give_back_seat(now);
    end(*failed, now);
    return;
  }
  // The room's end wins over a resume that was on its way.
  if (ctx_.shared.ends() != resumed_->ends_base) {
    resume_lost_to_room(now);
    return;
  }
  ends_base_ = resumed_->ends_base;
  ctx_.room.confirm_resume(*resumed_);
  paired_ = Paired{hello_->client_name,
                   hello_->client_os,
                   hello_->client_kind,
                   *codec_,
                   resumed_->token,
                   resumed_->next,
                   true,
                   true};
  paired(now);
}

// ResumeOk could not be sent: the seat goes back as it was. A held seat gets
// its own hold back, not a new one, and ends at once when that hold ran out
// or the room ended the session while ResumeOk was on its way: the old hold
// found the seat taken then and let it be.
void Presenter::give_back_seat(base::Instant now) {
  const auto until = ctx_.room.roll_back_resume(*resumed_, now);
  if (!until) {
    return;  // the old connection runs on, or the seat moved on
  }
  const bool by_room = ctx_.shared.ends() != resumed_->ends_base;
  if (!by_room && now < *until) {
    outputs_.emplace_back(out::StartHold{resumed_->old_id, *until, resumed_->ends_base});
    return;
  }
  if (const auto expired = ctx_.room.expire(resumed_->old_id)) {
    seat_ended(outputs_, resumed_->old_id, by_room ? End::EndedByRoom : expired->held,
               expired->started, now);
  }
}

// The room ended the session while ResumeOk was on its way: the resume
// fails, and the seat ends as ended by the room, here when its old
// connection is gone, else in that connection's own session loop.
void Presenter::resume_lost_to_room(base::Instant now) {
  if (const auto ended = ctx_.room.end_resume(*resumed_); ended && !ended->handed_back) {
    seat_ended(outputs_, resumed_->old_id, End::EndedByRoom, ended->started, now);
  }
  end(End::PairingFailed, now);
}

bool Presenter::busy_refused() {
  if (!ctx_.room.busy()) {
    return false;
  }
  send(protocol::Busy{}, Then::EndUnlessLost, End::Busy);
  return true;
}

// The attempt counts toward the lock-out from here on, so concurrent attempts
// from one address can't run more guesses than the limit; one that would go
// past it is told Busy, and only a judged wrong code locks anyone out.
bool Presenter::locked_out(base::Instant now) {
  auto guess = ctx_.room.start_guess(ctx_.ip, now);
  if (guess) {
    guess_ = std::move(*guess);
    return false;
  }
  if (!guess.error().locked) {
    send(protocol::Busy{}, Then::EndUnlessLost, End::Busy);
    return true;
  }
  const std::uint64_t secs = ceil_secs(*guess.error().locked);
  attempt_.reason = "locked_out";
  attempt_.locked_out_secs = secs;
  send(protocol::PakeFail{protocol::PakeFailure::LockedOut, secs}, Then::EndUnlessLost,
       End::PairingFailed);
  return true;
}

void Presenter::send_candidates(base::Instant now) {
  std::vector<std::string> codes;
  // Under one hold: a wrong code must count against the code generation it was tried on.
  ctx_.shared.with_rotator([&](pairing::code::CodeRotator& r) {
    codes = r.valid_codes(now);
    generation_ = r.generation();
  });
  auto started = pairing::pake::ServerPake::start(codes, ctx_.binding, ctx_.random);
  if (!started) {
    end(End::ProtocolError, now);
    return;
  }
  pake_ = std::move(started->pake);
  protocol::Pake p;
  for (const auto& c : started->candidates) {
    p.candidates.push_back(protocol::Hex{std::vector<std::uint8_t>(c.begin(), c.end())});
  }
  send(std::move(p), Then::Replies);
}

void Presenter::on_replies(Received received, base::Instant now) {
  if (!received) {
    end(received.error(), now);
    return;
  }
  const auto* pake = std::get_if<protocol::Pake>(&*received);
  if (!pake) {
    refuse(protocol::ErrorCode::UnexpectedMessage, "expected pake");
    return;
  }
  std::vector<pairing::pake::Reply> replies;
  for (const auto& r : pake->replies) {
    replies.push_back({r.packet.bytes, r.mac.bytes});
  }
  auto checked = std::move(*pake_).finish(replies);
  pake_.reset();
  if (!checked) {
    attempt_.reason = "pake_error";
    refuse(protocol::ErrorCode::Other, std::string(pairing::pake::text(checked.error())));
    return;
  }
  if (!*checked) {
    wrong_code(now);
    return;
  }
  pair_up(**checked, now);
}

void Presenter::wrong_code(base::Instant now) {
  const auto outcome = ctx_.room.wrong_code(std::move(*guess_), generation_, now);
  guess_.reset();
  // Only if the code is still the one guessed at: concurrent failures replace it once.
  if (outcome.replace_code && ctx_.shared.rotate_if(generation_, now)) {
    log("too many wrong codes; code replaced");
    json::Value f = json::Value::object();
    f.add("reason", json::Value::string("too_many_wrong_codes"));
    f.add("ip", json::Value::string(text(ctx_.ip)));
    audit("code_rotated", std::move(f));
    emit(Event{Event::CodeReplaced{}});
  }
  attempt_.reason = "wrong_code";
  std::optional<std::uint64_t> retry;
  if (outcome.locked) {
    retry = ceil_secs(*outcome.locked);
    attempt_.locked_out_secs = retry;
    log(fmt::format("{}: wrong code; locked out for {} s", text(ctx_.ip), *retry));
  } else {
    log(fmt::format("{}: wrong code", text(ctx_.ip)));
  }
  send(protocol::PakeFail{protocol::PakeFailure::WrongCode, retry}, Then::EndUnlessLost,
       End::PairingFailed);
}

void Presenter::pair_up(const pairing::pake::Match& match, base::Instant) {
  guess_.reset();  // a right code is no failure
  // The token is drawn before the room is claimed, so a failing random source
  // never leaves the room taken.
  Key token{};
  if (!ctx_.random(token)) {
    log(fmt::format("{}: OS random number generator failed", text(ctx_.ip)));
    refuse(protocol::ErrorCode::Other, "OS random number generator failed");
    return;
  }
  if (!ctx_.room.claim(conn_)) {
    send(protocol::Busy{}, Then::EndUnlessLost, End::Busy);
    return;
  }
  const bool resumes = !ctx_.browser && hello_->resumes;
  protocol::PakeOk ok;
  ok.mac = hex(match.server_mac);
  ok.token = hex(token);
  ok.video_codecs = room_codecs_;
  ok.video_tracks = ctx_.shared.video_tracks();
  ok.audio = ctx_.shared.audio();
  if (resumes && ctx_.hold > base::Duration::zero()) {
    ok.resume_secs = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(whole_secs(ctx_.hold), std::numeric_limits<std::uint32_t>::max()));
  }
  paired_ = Paired{hello_->client_name,
                   hello_->client_os,
                   hello_->client_kind,
                   *codec_,
                   token,
                   match.session_key,
                   false,
                   resumes};
  send(std::move(ok), Then::PakeOk);
}

}  // namespace control::server
