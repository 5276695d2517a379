#pragma once
// The effective relay settings, the result of one gateway session, and the
// identity kept in "relay.json".
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "config/policy.hpp"
#include "relay/error.hpp"
#include "relay/phase.hpp"

namespace relay {

using config::Path;

struct Settings {
  std::string server;       // trimmed, trailing "/" removed
  std::string enroll_code;  // trimmed; never logged
  config::policy::Policy policy;
  bool enabled = false;

  // The forced GatewayUrl, GatewayEnrollCode and GatewayEnabled win over the
  // config's relay section.
  static Settings merge(const config::Relay& relay, config::policy::Policy policy);
  // config.json (defaults when it can't be read) with the forced values of
  // `forced`, or of the platform when none is given.
  static Settings load(const Path& dir, const config::policy::Source* forced = nullptr);

  // Server, code and enabled flag equal: the policy is not compared.
  bool same_as(const Settings& o) const {
    return server == o.server && enroll_code == o.enroll_code && enabled == o.enabled;
  }
};

// What one gateway session ended with, or the error that ended it.
namespace outcome {
struct Lost {
  Error why;  // for the log: the reader's error, the gateway's close, a silence, ...
  friend bool operator==(const Lost&, const Lost&) = default;
};
struct Stop {
  Phase phase;
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Again {
  friend bool operator==(const Again&, const Again&) = default;
};
}  // namespace outcome
using Outcome = std::variant<outcome::Lost, outcome::Stop, outcome::Again>;
using SessionResult = std::expected<Outcome, Error>;

struct Identity {
  std::string server;
  std::string room_id;
  std::string public_url;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity in "relay.json" when it parses and belongs to `server`.
std::optional<Identity> load_identity(const Path& dir, std::string_view server);
// Five lines, no final line feed; written through a fresh owner-only temporary
// file, flushed and renamed. The error is IdentityFile, "{path}: {os error}".
std::expected<void, Error> save_identity(const Path& dir, const Identity& identity);
// Deletes "relay.json"; every failure is ignored.
void drop_identity(const Path& dir);
// The file's content.
std::string identity_text(const Identity& identity);

}  // namespace relay
