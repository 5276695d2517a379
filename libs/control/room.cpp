/*
 * Hands out the places presenters compete for and moves the room and its resume seat from one
 * connection number to another. Permits and guesses are move-only handles whose destructors call
 * back into the room. A resume takes two steps: commit_resume() moves seat and room and returns a
 * snapshot of the old state, which confirm_resume(), roll_back_resume() or end_resume() then
 * settles. enter() records a running session in live_, after() decides what its end leaves behind,
 * and expire() ends a held seat. The mutex is not recursive, so a handle that still owns its place
 * must not be dropped while it is locked.
 */
#include "control/room.hpp"

#include "base/address.hpp"
#include "pairing/pake.hpp"
#include "pairing/resume.hpp"

namespace control::server {

using session::End;

// The room must be owned by a shared_ptr, since permits and guesses are built with
// shared_from_this().
std::shared_ptr<Room> Room::create(const Limits& limits) { return std::make_shared<Room>(limits); }

Room::Room(const Limits& limits)
    : hold_(limits.resume_hold),
      free_(limits.max_pairing),
      limiter_(limits.failure_window, limits.lockout, limits.max_failures, limits.code_failures) {}

// --- permits --------------------------------------------------------------------------

Room::Permit::Permit(Permit&& o) noexcept : room_(std::move(o.room_)), group_(o.group_) {}

Room::Permit& Room::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    room_ = std::move(o.room_);
    group_ = o.group_;
  }
  return *this;
}

void Room::Permit::release() {
  // Moving room_ out empties the handle, so a second release() or the destructor after it gives
  // nothing back twice.
  if (auto room = std::move(room_)) {
    room->give_back(group_);
  }
}

std::optional<Room::Permit> Room::take_permit(const IpAddress& ip) {
  const IpAddress group = base::address_group(ip);
  // An address that is no address (0.0.0.0, ::) has no share of its own.
  if (group.is_unspecified()) {
    return take_permit();
  }
  std::lock_guard lock(mutex_);
  // Checked before held_by_[group] creates an entry, so a refusal here leaves no zero count
  // behind.
  if (free_ == 0) {
    return std::nullopt;
  }
  auto& mine = held_by_[group];
  if (mine >= kPermitsPerAddress) {
    return std::nullopt;
  }
  ++mine;
  --free_;
  return Permit(shared_from_this(), group);
}

std::optional<Room::Permit> Room::take_permit() {
  std::lock_guard lock(mutex_);
  if (free_ == 0) {
    return std::nullopt;
  }
  --free_;
  return Permit(shared_from_this(), std::nullopt);
}

void Room::give_back(const std::optional<IpAddress>& group) {
  std::lock_guard lock(mutex_);
  ++free_;
  if (!group) {
    return;
  }
  const auto it = held_by_.find(*group);
  if (it != held_by_.end() && --it->second == 0) {
    held_by_.erase(it);
  }
}

std::uint64_t Room::number() {
  std::lock_guard lock(mutex_);
  return next_conn_++;
}

// --- the lock-out ---------------------------------------------------------------------

Room::Guess::Guess(Guess&& o) noexcept : room_(std::move(o.room_)), ip_(o.ip_) {}

Room::Guess& Room::Guess::operator=(Guess&& o) noexcept {
  if (this != &o) {
    withdraw();
    room_ = std::move(o.room_);
    ip_ = o.ip_;
  }
  return *this;
}

void Room::Guess::withdraw() {
  if (auto room = std::move(room_)) {
    room->withdraw(ip_);
  }
}

void Room::withdraw(const IpAddress& ip) {
  std::lock_guard lock(mutex_);
  limiter_.withdraw(ip);
}

std::expected<Room::Guess, Room::NoGuess> Room::start_guess(const IpAddress& ip,
                                                            base::Instant now) {
  using L = pairing::limit::Limiter;
  std::lock_guard lock(mutex_);
  const L::Start s = limiter_.start(ip, now);
  if (const auto* locked = std::get_if<L::Locked>(&s)) {
    return std::unexpected(NoGuess{locked->left});
  }
  if (std::holds_alternative<L::Full>(s)) {
    return std::unexpected(NoGuess{});
  }
  return Guess(shared_from_this(), ip);
}

pairing::limit::FailOutcome Room::wrong_code(Guess guess, std::uint64_t generation,
                                             base::Instant now) {
  // Without this reset the destructor of `guess` would withdraw the very attempt that is being
  // counted as a failure.
  guess.room_.reset();  // judged: its place stays counted as a failure
  std::lock_guard lock(mutex_);
  return limiter_.failed(guess.ip_, generation, now);
}

// --- the presenter slot ---------------------------------------------------------------

bool Room::busy() const {
  std::lock_guard lock(mutex_);
  return current_.has_value();
}

bool Room::claim(std::uint64_t conn) {
  std::lock_guard lock(mutex_);
  if (current_) {
    return false;
  }
  current_ = conn;
  return true;
}

void Room::release(std::uint64_t conn) {
  std::lock_guard lock(mutex_);
  if (current_ == conn) {
    current_.reset();
  }
}

// --- the seat -------------------------------------------------------------------------

void Room::seat(Seat seat) {
  std::lock_guard lock(mutex_);
  seat_ = std::move(seat);
  // A fresh seat must not inherit the ending mark of the one it replaces, or its first lost link
  // would get no hold.
  seat_ending_ = false;
}

std::optional<Room::Resumed> Room::commit_resume(pairing::Bytes token, pairing::Bytes mac,
                                                 pairing::Bytes binding, std::uint64_t conn) {
  std::lock_guard lock(mutex_);
  // Constant time: the token is a secret.
  if (!seat_ || !pairing::pake::ct_eq(seat_->token, token)) {
    return std::nullopt;
  }
  const Key* proved = nullptr;
  for (const auto& k : seat_->keys) {
    if (pairing::resume::check_client(k, binding, mac)) {
      proved = &k;
      break;
    }
  }
  if (!proved) {
    return std::nullopt;
  }
  // The old owner's state is copied before the seat is overwritten below. With keys [K0], a proof
  // by K0 leaves [K0, K1]; a later proof by K1 leaves [K1, K2], and K0 is no longer accepted.
  Resumed r;
  r.proved = *proved;
  r.next = pairing::resume::next_key(r.proved, binding);
  r.token = seat_->token;
  r.conn = conn;
  r.old_id = seat_->id;
  r.old_held = seat_->held;
  r.old_until = seat_->until;
  r.old_current = current_;
  r.ends_base = seat_ends_base_;
  // The proved key stays valid too: if ResumeOk is lost, the presenter can try it again.
  seat_->keys = {r.proved, r.next};
  seat_->id = conn;
  seat_->held.reset();
  current_ = conn;
  return r;
}

void Room::confirm_resume(const Resumed& r) {
  if (r.old_held) {
    return;  // the old connection is gone already
  }
  {
    std::lock_guard lock(mutex_);
    // Marked before the signal rings, so a session it wakes already finds itself in superseded().
    superseded_.insert(r.old_id);
  }
  supersede_.set(r.old_id);  // outside the room's lock: the watch wakes other sessions
}

std::optional<base::Instant> Room::roll_back_resume(const Resumed& r, base::Instant now) {
  std::lock_guard lock(mutex_);
  // The token tells a fresh pairing's seat from this one, and the id tells whether another resume
  // has taken it since.
  if (!seat_ || seat_->token != r.token || seat_->id != r.conn) {
    return std::nullopt;  // the seat ended or moved on meanwhile
  }
  seat_->id = r.old_id;
  seat_->held = r.old_held;
  seat_->until = r.old_until;
  // The old connection ended while ResumeOk was on its way: its seat is now
  // held like any dropped presenter's.
  if (!seat_->held && !live_.contains(r.old_id)) {
    // Say 5 resumes from 3, and 3 ends before the rollback: after(3) saw id 5 in the seat and
    // started no hold. It starts here instead, 60 seconds from `now` with the default limits.
    seat_->held = End::Disconnected;
    seat_->until = base::saturating_add(now, hold_);
  }
  if (current_ == r.conn) {
    current_ = r.old_current;
  }
  if (!seat_->held) {
    return std::nullopt;
  }
  // The caller needs this time even for an old hold: if that ran out while the seat carried the
  // new id, expire() found no match and left the seat in place.
  return seat_->until;
}

std::optional<Room::EndedSeat> Room::end_resume(const Resumed& r) {
  std::lock_guard lock(mutex_);
  if (!seat_ || seat_->token != r.token || seat_->id != r.conn) {
    return std::nullopt;  // the seat ended or moved on meanwhile
  }
  if (current_ == r.conn) {
    current_ = r.old_current;
  }
  if (!r.old_held && live_.contains(r.old_id)) {
    // Its session loop sees the room's end too; the seat ends with it.
    seat_->id = r.old_id;
    // Makes after() take the seat even when the old connection ends by a lost link, which would
    // otherwise earn a hold.
    seat_ending_ = true;
    return EndedSeat{true, seat_->started};
  }
  EndedSeat e{false, seat_->started};
  seat_.reset();
  current_.reset();
  return e;
}

void Room::abandon(std::uint64_t conn) {
  std::lock_guard lock(mutex_);
  live_.erase(conn);
  superseded_.erase(conn);
  if (seat_ && seat_->id == conn) {
    seat_.reset();
  }
  if (current_ == conn) {
    current_.reset();
  }
}

void Room::enter(std::uint64_t conn, std::uint64_t ends_base) {
  std::lock_guard lock(mutex_);
  live_.insert(conn);
  // A connection that does not own the seat leaves the stored count alone, since the next resume
  // hands it on as its own base.
  if (seat_ && seat_->id == conn) {
    seat_ends_base_ = ends_base;
  }
}

Room::After Room::after(std::uint64_t conn, End end, base::Instant now) {
  std::lock_guard lock(mutex_);
  live_.erase(conn);
  // A changed seat id counts as superseded even without the mark: between commit_resume() and
  // confirm_resume() the seat has already moved on. Erasing uses the mark up.
  if (superseded_.erase(conn) != 0 || (seat_ && seat_->id != conn)) {
    return {AfterKind::Superseded, {}};
  }
  if (!seat_) {
    return {};
  }
  // Only a lost link may come back; any other end frees the seat.
  if (!seat_ending_ && (end == End::HeartbeatLost || end == End::Disconnected)) {
    // current_ stays set, so the room remains busy to others for the whole hold.
    seat_->held = end;
    seat_->until = base::saturating_add(now, hold_);
    return {AfterKind::Held, {}, seat_->until};
  }
  // Only the seat goes here; current_ is left for release() to clear.
  After a{AfterKind::Taken, seat_->started};
  seat_.reset();
  return a;
}

std::optional<Room::Expired> Room::expire(std::uint64_t conn) {
  std::lock_guard lock(mutex_);
  // A resume changes the id and clears `held`, so a late expiry of the old hold cannot end the
  // seat of the presenter who came back.
  if (!seat_ || seat_->id != conn || !seat_->held) {
    return std::nullopt;
  }
  Expired e{*seat_->held, seat_->started};
  seat_.reset();
  current_.reset();
  return e;
}

async::Watch<std::uint64_t>::Receiver Room::supersede_signal() const {
  return supersede_.subscribe(true);
}

bool Room::superseded(std::uint64_t conn) const {
  std::lock_guard lock(mutex_);
  return superseded_.contains(conn);
}

}  // namespace control::server
