/*
 * Keeps the state of one session and works out from stored instants when it has run out of time.
 * The session's events only record a state and the instants that matter; nothing expires until the
 * owner calls check() with the current time. check() and deadline() both go through limit_at(), so
 * the instant one reports is the instant at which the other starts to give an end. The name tables
 * are indexed by enum value.
 */
#include "session/session.hpp"

#include <array>

namespace session {
namespace {

// Indexed by State's numeric value, so the order must follow the enum.
constexpr std::array<std::string_view, 4> kStateNames = {"Pairing", "Connected", "Presenting",
                                                         "Paused"};

struct EndTexts {
  std::string_view name;
  std::string_view display;
};

// Also in enum order: a reason inserted in End without its row here would shift the texts of all
// later ones.
constexpr std::array<EndTexts, 9> kEnds = {{
    {"pairing_timeout", "pairing timed out"},
    {"pairing_failed", "pairing failed"},
    {"busy", "room busy"},
    {"heartbeat_lost", "heartbeat lost"},
    {"not_sharing", "not sharing for too long"},
    {"client_left", "client disconnected"},
    {"disconnected", "connection lost"},
    {"protocol_error", "protocol error"},
    {"ended_by_room", "ended by the room"},
}};

const EndTexts& texts(End e) {
  const auto i = static_cast<std::size_t>(e);
  // A value outside the enum gets the ProtocolError texts instead of reading past the table: 9
  // uses entry 7.
  return kEnds[i < kEnds.size() ? i : static_cast<std::size_t>(End::ProtocolError)];
}

// `at + limit`, or none when the limit is never reached: a saturated limit
// (Duration::max()) or a sum the clock cannot hold.
std::optional<base::Instant> limit_at(base::Instant at, base::Duration limit) {
  // Tested by itself because adding max() to an instant at or before the clock's epoch does not
  // overflow.
  if (limit == base::Duration::max()) {
    return std::nullopt;
  }
  return base::checked_add(at, limit);
}

bool reached(base::Instant t, base::Instant at, base::Duration limit) {
  const auto when = limit_at(at, limit);
  return when && t >= *when;
}

base::Instant deadline_of(base::Instant at, base::Duration limit) {
  return limit_at(at, limit).value_or(base::Instant::max());
}

}  // namespace

Timeouts Timeouts::from_secs(std::uint64_t pairing, std::uint64_t heartbeat,
                             std::uint64_t not_sharing) {
  return Timeouts{base::seconds(pairing), base::seconds(heartbeat), base::seconds(not_sharing)};
}

std::string_view debug_name(State s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kStateNames.size() ? kStateNames[i] : std::string_view("?");
}

std::string_view name(End e) { return texts(e).name; }

std::string_view display(End e) { return texts(e).display; }

std::string Unexpected::debug() const { return fmt::format("Unexpected({})", debug_name(state)); }

Session::Session(const Timeouts& timeouts, base::Instant now)
    : created_(now), last_seen_(now), timeouts_(timeouts) {}

std::expected<void, Unexpected> Session::paired(base::Instant now) {
  if (state_ != State::Pairing) {
    return std::unexpected(Unexpected{state_});
  }
  state_ = State::Connected;
  last_seen_ = now;
  // Pairing does not mean sharing, so the not-sharing limit already runs from here.
  not_sharing_since_ = now;
  return {};
}

// Taken as given: an earlier instant would move the heartbeat limit back.
void Session::heard(base::Instant now) { last_seen_ = now; }

std::expected<std::optional<State>, Unexpected> Session::set_share(protocol::ShareState share,
                                                                   base::Instant now) {
  if (state_ == State::Pairing) {
    return std::unexpected(Unexpected{state_});
  }
  State next = State::Connected;
  switch (share) {
    case protocol::ShareState::Sharing:
      next = State::Presenting;
      not_sharing_since_.reset();
      break;
    case protocol::ShareState::Paused:
      next = State::Paused;
      // Kept if already running, so changing between Paused and NotSharing cannot extend the
      // limit: paused at 0 s and not sharing at 60 s still ends at 120 s.
      if (!not_sharing_since_) {
        not_sharing_since_ = now;
      }
      break;
    case protocol::ShareState::NotSharing:
      next = State::Connected;
      if (!not_sharing_since_) {
        not_sharing_since_ = now;
      }
      break;
  }
  std::optional<State> changed;
  // Compared before state_ is overwritten, so a repeated report gives none.
  if (next != state_) {
    changed = next;
  }
  state_ = next;
  return changed;
}

std::optional<End> Session::check(base::Instant t) const {
  if (state_ == State::Pairing) {
    if (reached(t, created_, timeouts_.pairing)) {
      return End::PairingTimeout;
    }
    return std::nullopt;
  }
  // Tested first, so a lost heartbeat wins when both limits have passed.
  if (reached(t, last_seen_, timeouts_.heartbeat)) {
    return End::HeartbeatLost;
  }
  if (not_sharing_since_ && reached(t, *not_sharing_since_, timeouts_.not_sharing)) {
    return End::NotSharing;
  }
  return std::nullopt;
}

base::Instant Session::deadline() const {
  if (state_ == State::Pairing) {
    return deadline_of(created_, timeouts_.pairing);
  }
  const base::Instant h = deadline_of(last_seen_, timeouts_.heartbeat);
  if (!not_sharing_since_) {
    return h;
  }
  const base::Instant n = deadline_of(*not_sharing_since_, timeouts_.not_sharing);
  // The earlier limit counts; max() stands for "never" and so loses to any real instant.
  return n < h ? n : h;
}

}  // namespace session
