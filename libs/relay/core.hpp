#pragma once
// The relay's decisions without I/O: what a received text is, what the run
// loop does before and after a session, how a browser session's addresses are
// read. The current instant, settings and results go in; phases to show,
// waits as deadlines on the injected clock and outcomes come out. One gateway
// session is the core in session_core.hpp; the tasks in run.cpp and
// session.cpp only carry them out.
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "protocol/gateway.hpp"
#include "relay/connection.hpp"
#include "relay/error.hpp"
#include "relay/phase.hpp"
#include "relay/settings.hpp"

namespace relay {

using namespace std::chrono_literals;

// Every time limit of the relay; tests shorten them.
struct Timing {
  ConnectLimits connect;
  base::Duration challenge = 15s;
  // The answer to "auth": a gateway that never answers must not hold the relay.
  base::Duration answer = 30s;
  base::Duration ping = 30s;
  base::Duration silence = 90s;
  base::Duration stopped_recheck = 60s;
  base::Duration backoff_first = 1s;
  base::Duration backoff_max = 60s;
  base::Duration long_session = 60s;
  base::Duration lost_low = 1s;
  base::Duration lost_high = 10s;
  base::Duration sharing_recent = 60s;
};

// low + (high - low) * r / 65535, rounded to the nanosecond; low when r is
// none or high is below low.
base::Duration between(base::Duration low, base::Duration high, std::optional<std::uint16_t> r);

// The back-off of the run loop: doubling from the first value to the cap.
class Backoff {
 public:
  explicit Backoff(const Timing& t) : t_(t), current_(t.backoff_first) {}
  void reset() { current_ = t_.backoff_first; }
  // The wait after a failure, between half the back-off and the back-off
  // (placed by r); the back-off then doubles.
  base::Duration failure_wait(std::optional<std::uint16_t> r);

 private:
  const Timing& t_;
  base::Duration current_;
};

// One gateway message: none when the connection has ended, or an error (the
// connection's, Message or Version).
using Received = std::expected<std::optional<protocol::gateway::ToRoom>, Error>;

// A text already quoted, cut to 200 scalar values and marked "…" where cut,
// for phases and log lines.
std::string cut_with_ellipsis(std::string_view text);

namespace core {

// One received text as a gateway message; Message or Version when refused.
Received decode(std::string_view text);

// The nonce of the first message: the connection's error, NotChallenge for
// anything else than a challenge (the end included), BadChallenge.
std::expected<std::vector<std::uint8_t>, Error> nonce_of(const Received& first);

// How the connection ended, as the reason it is lost (Ended): the gateway's
// close frame with its code and quoted reason, or the end without one.
Error ended(const Connection::Ended& end);

// The answer to "auth": GatewayClosed at the end of the connection,
// UnexpectedAnswer for anything else than an "auth_result".
std::expected<protocol::gateway::to_room::AuthResult, Error> auth_answer_of(const Received& got);

// The whole "client_ip" text as an address; 0.0.0.0 for any other text (a NUL
// or a scope suffix included).
boost::asio::ip::address client_address(std::string_view text);

// One address of a network interface.
struct InterfaceAddress {
  std::string interface;
  boost::asio::ip::address address;
};

// The address a browser's media can reach the room on: the media socket is
// IPv4, so `local` itself when it is IPv4, else an IPv4 address of the
// interface that carries `local` (127.0.0.1 for ::1); none when there is none.
std::optional<boost::asio::ip::address> media_address(const boost::asio::ip::address& local,
                                                      std::span<const InterfaceAddress> all);

// The connected loop's keep-alive: a tick every ping period, and the
// connection counts as lost after a silence longer than the limit.
class KeepAlive {
 public:
  // The first tick is taken at `now`; the next is a period later.
  KeepAlive(base::Instant now, base::Duration ping, base::Duration silence)
      : ping_(ping), silence_(silence), last_heard_(now), next_tick_(now + ping) {}
  void heard(base::Instant now) { last_heard_ = now; }
  // Takes the due tick: true to send a ping, false when the silence was too
  // long. Late ticks come one after another: the next is due a period after
  // this one, not after now.
  bool tick(base::Instant now) {
    next_tick_ += ping_;
    return now - last_heard_ <= silence_;
  }
  base::Instant next_tick() const { return next_tick_; }

 private:
  base::Duration ping_;
  base::Duration silence_;
  base::Instant last_heard_;
  base::Instant next_tick_;
};

// What the run loop knows at the start of a pass.
struct PassInput {
  const Settings& settings;
  bool forgotten = false;                  // consumed from the shared flag
  const std::optional<Settings>& stopped;  // the settings of the last stop
  bool allow_http = false;
  bool has_identity = false;  // relay.json belongs to this server
  const Phase& phase;         // what the console shows now
};

namespace pass {
// Stopped and nothing changed: wait for a wake-up or the recheck.
struct Wait {};
// No attempt: show `phase` when set and remember these settings as stopped.
struct Stop {
  std::optional<Phase> phase;
};
// Run one session; show `phase` first when set.
struct Attempt {
  std::optional<Phase> phase;
};
}  // namespace pass
using Pass = std::variant<pass::Wait, pass::Stop, pass::Attempt>;

// The early decisions of one pass: stopped, not configured, turned off, a
// refused address, no identity and no code, or an attempt.
Pass plan(const PassInput& in);

// What the run loop does after a session.
struct After {
  std::optional<std::string> log;       // a line to write first
  std::optional<Phase> phase;           // to show
  bool stopped = false;                 // remember this pass's settings
  std::optional<base::Instant> resume;  // wait until then (a wake-up cuts it short)
};

// Error: the failure and a back-off. Lost: the reason in the log, then a long
// session waits a short random time with the back-off reset, a short one backs
// off. Stop and Again reset the back-off; Again goes on at once.
After after_session(SessionResult result, base::Instant started, base::Instant now,
                    const Timing& timing, Backoff& backoff, std::optional<std::uint16_t> r);

}  // namespace core
}  // namespace relay
