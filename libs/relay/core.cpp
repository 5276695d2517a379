/*
 * Decides, without any I/O of its own, what the relay makes of received texts and what its run
 * loop does around a session. A text goes through decode(), and the result on to nonce_of() or
 * auth_answer_of(), which turn an error, the end or a wrong message into the reason for giving up.
 * plan() picks waiting, stopping or an attempt before a session; after_session() turns the result
 * into a phase, a log line and a deadline. The back-off passed in carries state from one failure
 * to the next, while time and randomness come in as arguments.
 */
#include "relay/core.hpp"

#include <boost/asio/ip/address.hpp>
#include <cmath>

#include "base/text.hpp"

namespace relay {

namespace gw = protocol::gateway;

// From 500 ms to 1 s, r = 13107 is a fifth of the span and gives 600 ms; r = 65535 gives high
// itself.
base::Duration between(base::Duration low, base::Duration high, std::optional<std::uint16_t> r) {
  const base::Duration span = high < low ? base::Duration::zero() : high - low;
  const double secs = std::chrono::duration<double>(span).count() * (r.value_or(0) / 65535.0);
  const auto extra = std::chrono::nanoseconds(std::llround(secs * 1e9));
  return low + std::chrono::duration_cast<base::Duration>(extra);
}

// With the default limits the back-off runs 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is cut to the
// maximum. The wait is worked out before the doubling, so the first one lies between 0.5 and 1 s.
base::Duration Backoff::failure_wait(std::optional<std::uint16_t> r) {
  const base::Duration wait = between(current_ / 2, current_, r);
  current_ = std::min(current_ * 2, t_.backoff_max);
  return wait;
}

std::string cut_with_ellipsis(std::string_view text) {
  const std::string_view cut = base::cut_scalars(text, 200);
  return cut.size() == text.size() ? std::string(text) : std::string(cut) + "…";
}

namespace core {

Received decode(std::string_view text) {
  auto env = gw::decode(text);
  if (!env) {
    // The reader's description quotes what it refuses; the cut keeps a huge
    // text out of the phase.
    return std::unexpected(Error{Error::Kind::Message, cut_with_ellipsis(env.error().text())});
  }
  // The version is looked at only once the text has been read as a message, so a text that fails
  // both ways is reported as Message.
  if (env->v != gw::VERSION) {
    return std::unexpected(Error{Error::Kind::Version, std::to_string(env->v)});
  }
  return std::move(env->message);
}

std::expected<std::vector<std::uint8_t>, Error> nonce_of(const Received& first) {
  if (!first) {
    return std::unexpected(first.error());
  }
  const auto& m = *first;
  const auto* c = m ? std::get_if<gw::to_room::Challenge>(&*m) : nullptr;
  if (c == nullptr) {
    return std::unexpected(Error{Error::Kind::NotChallenge, cut_with_ellipsis(gw::debug(m))});
  }
  auto nonce = base::from_hex(c->nonce);
  if (!nonce) {
    return std::unexpected(Error{Error::Kind::BadChallenge, {}});
  }
  return std::move(*nonce);
}

Error ended(const Connection::Ended& end) {
  if (!end.close_frame) {
    return Error{Error::Kind::Ended, "the connection ended without a close frame"};
  }
  std::string why = "the gateway closed the connection (";
  // Code 0 stands for none, and a reason is then left out. With code 4000 and a reason the text
  // ends in "(code 4000, ", the quoted reason and the closing bracket.
  if (end.code == 0) {
    why += "no code";
  } else {
    why += "code " + std::to_string(end.code);
    if (!end.reason.empty()) {
      why += ", " + base::quote_capped(end.reason, 200);
    }
  }
  return Error{Error::Kind::Ended, why + ")"};
}

std::expected<gw::to_room::AuthResult, Error> auth_answer_of(const Received& got) {
  if (!got) {
    return std::unexpected(got.error());
  }
  if (!*got) {
    return std::unexpected(Error{Error::Kind::GatewayClosed, {}});
  }
  const auto* result = std::get_if<gw::to_room::AuthResult>(&**got);
  if (result == nullptr) {
    return std::unexpected(
        Error{Error::Kind::UnexpectedAnswer, cut_with_ellipsis(gw::debug(**got))});
  }
  return *result;
}

boost::asio::ip::address client_address(std::string_view text) {
  const auto any = boost::asio::ip::address(boost::asio::ip::address_v4::any());
  // The parser stops at a NUL and takes a scope suffix: neither is an address
  // the gateway may hand over.
  if (text.find_first_of(std::string_view("\0%", 2)) != std::string_view::npos) {
    return any;
  }
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  return ec ? any : a;
}

std::optional<boost::asio::ip::address> media_address(const boost::asio::ip::address& local,
                                                      std::span<const InterfaceAddress> all) {
  if (local.is_v4()) {
    return local;
  }
  // Two passes over the list, since an interface's IPv4 address may stand before or after the IPv6
  // one. The first IPv4 address in list order wins.
  const InterfaceAddress* carrier = nullptr;
  for (const auto& a : all) {
    // By the bytes: a link-local local address carries its scope, the list doesn't.
    if (a.address.is_v6() && a.address.to_v6().to_bytes() == local.to_v6().to_bytes()) {
      carrier = &a;
      break;
    }
  }
  if (carrier == nullptr) {
    return std::nullopt;
  }
  for (const auto& a : all) {
    if (a.interface == carrier->interface && a.address.is_v4()) {
      return a.address;
    }
  }
  return std::nullopt;
}

namespace {
bool needs_code_stays(const Phase& p) {
  return std::holds_alternative<phase::Rejected>(p) ||
         std::holds_alternative<phase::CodeChanged>(p) || std::holds_alternative<phase::Removed>(p);
}
}  // namespace

// The order of the tests decides which phase shows: an empty server counts as not configured even
// when the relay is also turned off. The stop test comes first, so unchanged settings give Wait
// and the phase on show stays as it is.
Pass plan(const PassInput& in) {
  const Settings& s = in.settings;
  if (!in.forgotten && in.stopped && in.stopped->same_as(s)) {
    return pass::Wait{};
  }
  if (s.server.empty()) {
    return pass::Stop{phase::NotConfigured{}};
  }
  if (!s.enabled) {
    return pass::Stop{phase::TurnedOff{}};
  }
  if (auto refused = check_server(s.server, in.allow_http)) {
    return pass::Stop{phase::Unreachable{refused->text()}};
  }
  if (!in.has_identity && s.enroll_code.empty()) {
    // A stop without a phase keeps the present one on show, yet the settings are still remembered
    // as stopped.
    if (needs_code_stays(in.phase)) {
      return pass::Stop{};
    }
    return pass::Stop{phase::NeedsCode{}};
  }
  // A retry keeps showing the failure, a pending approval keeps showing as
  // pending, until the session sets another phase.
  if (std::holds_alternative<phase::Unreachable>(in.phase) ||
      std::holds_alternative<phase::AwaitingApproval>(in.phase)) {
    return pass::Attempt{};
  }
  return pass::Attempt{phase::Connecting{}};
}

After after_session(SessionResult result, base::Instant started, base::Instant now,
                    const Timing& timing, Backoff& backoff, std::optional<std::uint16_t> r) {
  // An error backs off however long the session ran; only Lost looks at the time.
  if (!result) {
    return After{std::nullopt, phase::Unreachable{result.error().text()}, false,
                 base::saturating_add(now, backoff.failure_wait(r))};
  }
  if (const auto* lost = std::get_if<outcome::Lost>(&*result)) {
    base::Duration wait{};
    // A clock that reads earlier than the start counts as a short session.
    if (now >= started && now - started >= timing.long_session) {
      backoff.reset();
      wait = between(timing.lost_low, timing.lost_high, r);
    } else {
      wait = backoff.failure_wait(r);
    }
    // The phase keeps its fixed text; the log says why.
    return After{"connection lost: " + lost->why.text(),
                 phase::Unreachable{"connection lost; reconnecting"}, false,
                 base::saturating_add(now, wait)};
  }
  backoff.reset();
  if (auto* stop = std::get_if<outcome::Stop>(&*result)) {
    return After{std::nullopt, std::move(stop->phase), true, std::nullopt};
  }
  return After{};
}

}  // namespace core
}  // namespace relay
