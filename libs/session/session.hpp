#pragma once
// The timing rules of one presenter session: when it has run out of time, why,
// and when its owner must look again. Pure computations on instants the caller
// passes in; no clock, timer or thread of its own.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "protocol/message.hpp"

namespace session {

struct Timeouts {
  base::Duration pairing = std::chrono::seconds(30);       // TLS handshake + pairing, from creation
  base::Duration heartbeat = std::chrono::seconds(10);     // longest silence of a paired presenter
  base::Duration not_sharing = std::chrono::seconds(120);  // longest time paired without sharing

  // From whole seconds as the settings hold them. A limit too large for the
  // clock saturates and is then never reached.
  static Timeouts from_secs(std::uint64_t pairing, std::uint64_t heartbeat,
                            std::uint64_t not_sharing);

  friend bool operator==(const Timeouts&, const Timeouts&) = default;
};

enum class State : std::uint8_t { Pairing = 0, Connected = 1, Presenting = 2, Paused = 3 };

// "Pairing", "Connected", "Presenting", "Paused"
std::string_view debug_name(State s);

enum class End : std::uint8_t {
  PairingTimeout = 0,
  PairingFailed = 1,
  Busy = 2,
  HeartbeatLost = 3,
  NotSharing = 4,
  ClientLeft = 5,
  Disconnected = 6,
  ProtocolError = 7,
  EndedByRoom = 8,
};

// The audit log's "reason": "pairing_timeout", "heartbeat_lost", ...
std::string_view name(End e);
// Diagnostic text: "pairing timed out", "heartbeat lost", ...
std::string_view display(End e);

// A transition the current state does not allow.
struct Unexpected {
  State state;
  // "Unexpected(Connected)"
  std::string debug() const;
  friend bool operator==(const Unexpected&, const Unexpected&) = default;
};

// Deadlines that the clock cannot represent are never reached; deadline()
// then reports Instant::max().
class Session {
 public:
  // State Pairing; created = last_seen = now.
  Session(const Timeouts& timeouts, base::Instant now);

  // Pairing (or a resume) succeeded: Connected, and the not-sharing clock
  // starts. Only allowed in Pairing; otherwise nothing changes.
  std::expected<void, Unexpected> paired(base::Instant now);

  // A message arrived (any type, any state).
  void heard(base::Instant now);

  // The presenter reported its share state. The new state when it changed,
  // none when it did not; Unexpected(Pairing) before pairing.
  std::expected<std::optional<State>, Unexpected> set_share(protocol::ShareState share,
                                                            base::Instant now);

  void set_timeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }

  // The end the rules give at `t` ("reached" means t >= the limit), or none.
  std::optional<End> check(base::Instant t) const;

  // The first instant at which check() can give an end.
  base::Instant deadline() const;

  base::Instant created() const { return created_; }
  base::Instant last_seen() const { return last_seen_; }
  const Timeouts& timeouts() const { return timeouts_; }
  std::optional<base::Instant> not_sharing_since() const { return not_sharing_since_; }
  State state() const { return state_; }

 private:
  base::Instant created_;
  base::Instant last_seen_;
  Timeouts timeouts_;
  std::optional<base::Instant> not_sharing_since_;
  State state_ = State::Pairing;
};

}  // namespace session

template <>
struct fmt::formatter<session::End> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(session::End e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(session::display(e), ctx);
  }
};
