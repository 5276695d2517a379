#pragma once
// What every presenter of the room shares, app presenters on the control
// thread and browser presenters on the admin thread alike: the pairing
// permits, the wrong-code limiter, the presenter slot, the resume seat and
// superseding. One lock guards all of it, taken only inside the named
// transitions below and never across a wait.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "async/watch.hpp"
#include "audit/gate.hpp"
#include "base/clock.hpp"
#include "pairing/common.hpp"
#include "pairing/limit.hpp"
#include "session/session.hpp"

namespace control::server {

using IpAddress = boost::asio::ip::address;
using Key = pairing::Key;

// Pairing limits; the program runs with these defaults.
struct Limits {
  std::size_t max_pairing = 8;
  base::Duration failure_window = std::chrono::seconds(60);
  base::Duration lockout = std::chrono::seconds(60);
  std::uint64_t max_failures = 5;
  std::uint32_t code_failures = 20;
  base::Duration resume_hold = std::chrono::seconds(60);  // zero: no resume
};

// Pairing permits one address (an IPv6 /64) may hold at once on the control
// port: a flood from one host leaves the others for everyone else.
inline constexpr std::size_t kPermitsPerAddress = 2;

// The one resume seat of the presenter that holds the room.
struct Seat {
  std::vector<Key> keys;
  base::Instant started;
  std::uint64_t id = 0;
  Key token{};
  std::optional<session::End> held;
  base::Instant until{};  // while held: when its hold runs out
};

class Room : public std::enable_shared_from_this<Room> {
 public:
  static std::shared_ptr<Room> create(const Limits& limits);

  // One pairing permit; goes back when released or dropped.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept;
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    void release();

   private:
    friend class Room;
    Permit(std::shared_ptr<Room> room, std::optional<IpAddress> group)
        : room_(std::move(room)), group_(group) {}
    std::shared_ptr<Room> room_;
    std::optional<IpAddress> group_;  // counted against this address too
  };

  // A direct connection from `ip`: none when all permits are out, or the
  // address holds its share already.
  std::optional<Permit> take_permit(const IpAddress& ip);
  // A browser presenter: the address the gateway reports may be shared by a
  // whole office, so only the total counts. None when all permits are out.
  std::optional<Permit> take_permit();

  // Connection numbers: 1, 2, ...
  std::uint64_t number();

  // One attempt's place under the lock-out: it counts from its start; given
  // back when dropped unless a wrong code judged it.
  class Guess {
   public:
    Guess() = default;
    Guess(Guess&& o) noexcept;
    Guess& operator=(Guess&& o) noexcept;
    ~Guess() { withdraw(); }
    void withdraw();

   private:
    friend class Room;
    Guess(std::shared_ptr<Room> room, IpAddress ip) : room_(std::move(room)), ip_(ip) {}
    std::shared_ptr<Room> room_;
    IpAddress ip_;
  };
  // Why an attempt may not guess.
  struct NoGuess {
    // The time left of the address's lock-out; none when the address has as
    // many attempts under way as it may still guess: not now, but no lock-out.
    std::optional<base::Duration> locked;
  };
  std::expected<Guess, NoGuess> start_guess(const IpAddress& ip, base::Instant now);
  // The guess was a wrong code against code `generation`.
  pairing::limit::FailOutcome wrong_code(Guess guess, std::uint64_t generation, base::Instant now);

  // The presenter slot.
  bool busy() const;
  // Takes the room for `conn` when it is free.
  bool claim(std::uint64_t conn);
  // Frees the room when `conn` holds it.
  void release(std::uint64_t conn);

  // A fresh pairing that may resume sits in the seat, replacing any there.
  void seat(Seat seat);

  // A resume taken before its ResumeOk went out, to confirm or roll back.
  struct Resumed {
    Key proved{};
    Key next{};
    Key token{};
    std::uint64_t conn = 0;
    std::uint64_t old_id = 0;
    std::optional<session::End> old_held;
    base::Instant old_until{};
    std::optional<std::uint64_t> old_current;
    // The room's end-session count when the seat's owner began to watch it:
    // a different count now means the room ended the session meanwhile.
    std::uint64_t ends_base = 0;
  };
  // Checks the token and proof over `binding`; when they hold, the seat and
  // the room move to `conn` at once and the seat keeps [proved, next].
  std::optional<Resumed> commit_resume(pairing::Bytes token, pairing::Bytes mac,
                                       pairing::Bytes binding, std::uint64_t conn);
  // ResumeOk went out: the old connection, if it still runs, is superseded.
  void confirm_resume(const Resumed& r);
  // ResumeOk could not be sent: seat and room go back to the old owner. When
  // the seat is held now, when its hold runs out: the old hold's own end, or
  // a whole hold from `now` when the old connection ended while ResumeOk was
  // on its way. That end may have passed already.
  std::optional<base::Instant> roll_back_resume(const Resumed& r, base::Instant now);
  // The room ended the session while ResumeOk was on its way: the resume
  // fails and the old seat ends. When the old connection still runs, the
  // seat goes back to it to end there whatever its end (true); otherwise the
  // seat is gone and the room free, and the seat's start is returned.
  struct EndedSeat {
    bool handed_back = false;
    base::Instant started{};
  };
  std::optional<EndedSeat> end_resume(const Resumed& r);

  // A session loop of `conn` runs from now on, watching the room's end-session
  // count from `ends_base`.
  void enter(std::uint64_t conn, std::uint64_t ends_base);
  // What becomes of a session's place when it ends with `end` at `now`; Held
  // marks the seat held for the resume hold, Taken removes it.
  enum class AfterKind { None, Superseded, Held, Taken };
  struct After {
    AfterKind kind = AfterKind::None;
    base::Instant started{};  // Taken only
    base::Instant until{};    // Held only: when the hold runs out
  };
  After after(std::uint64_t conn, session::End end, base::Instant now);

  // The hold of `conn`'s seat ran out: the seat goes and the room is free.
  // None when the seat moved on meanwhile.
  struct Expired {
    session::End held;
    base::Instant started;
  };
  std::optional<Expired> expire(std::uint64_t conn);

  // A presenter task of `conn` failed: whatever it held goes, its seat too.
  void abandon(std::uint64_t conn);

  // Rings when a resume took a running session over.
  async::Watch<std::uint64_t>::Receiver supersede_signal() const;
  bool superseded(std::uint64_t conn) const;

  // Whether a record (and its line) of `kind` that `ip` caused before
  // pairing is written now, and how many were left out before it.
  std::optional<std::uint64_t> pass(std::string_view kind, const IpAddress& ip, base::Instant now) {
    return gate_.pass(kind, ip, now);
  }

  explicit Room(const Limits& limits);

 private:
  void give_back(const std::optional<IpAddress>& group);
  void withdraw(const IpAddress& ip);

  const base::Duration hold_;
  mutable std::mutex mutex_;
  std::size_t free_;
  std::map<IpAddress, std::size_t> held_by_;
  std::uint64_t next_conn_ = 1;
  pairing::limit::Limiter limiter_;
  std::optional<std::uint64_t> current_;
  std::optional<Seat> seat_;
  bool seat_ending_ = false;  // the room ended it: no hold, whatever the end
  std::uint64_t seat_ends_base_ = 0;
  std::set<std::uint64_t> live_;
  std::set<std::uint64_t> superseded_;
  async::Watch<std::uint64_t> supersede_{0};
  audit::PeerGate gate_;  // its own lock
};

}  // namespace control::server
