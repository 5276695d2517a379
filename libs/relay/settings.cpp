/*
 * Combines the config's relay section with forced policy values, and stores the gateway identity
 * in a small JSON file. load gathers both inputs and leaves cleaning and precedence to merge.
 * Writing and reading the identity share one field table, which keeps the two in step. A stored
 * identity is accepted only for the exact server text it was saved with.
 */
#include "relay/settings.hpp"

#include <unistd.h>

#include <array>

#include "base/replace_file.hpp"
#include "base/text.hpp"
#include "config/data_dir.hpp"
#include "json/fields.hpp"

namespace relay {

namespace {
constexpr std::string_view kIdentityFile = "relay.json";
// relay.json holds three short texts; anything much larger is not ours.
constexpr std::size_t kMaxIdentityFile = 1u << 20;

using json::field;
using json::Need;

constexpr std::array<json::Field<Identity>, 3> kIdentityFields{{
    field<&Identity::server>("server", Need::Required),
    field<&Identity::room_id>("room_id", Need::Required),
    field<&Identity::public_url>("public_url", Need::Required),
}};
}  // namespace

Settings Settings::merge(const config::Relay& relay, config::policy::Policy policy) {
  Settings s;
  // A forced URL replaces the configured one even when it is empty. Trimming happens once, before
  // the slashes go, so a space uncovered by the loop stays.
  std::string_view server = base::trim(policy.gateway_url ? *policy.gateway_url : relay.server);
  while (server.ends_with('/')) {
    server.remove_suffix(1);
  }
  s.server = std::string(server);
  s.enroll_code = std::string(
      base::trim(policy.gateway_enroll_code ? *policy.gateway_enroll_code : relay.enroll_code));
  // An explicit forced flag wins, even false beside a forced URL; without one, a forced URL alone
  // turns the relay on.
  if (policy.gateway_enabled) {
    s.enabled = *policy.gateway_enabled;
  } else {
    s.enabled = policy.gateway_url ? true : relay.enabled;
  }
  // Moved last, since the lines above still read from policy.
  s.policy = std::move(policy);
  return s;
}

Settings Settings::load(const Path& dir, const config::policy::Source* forced) {
  auto loaded = config::Config::load(dir);
  const config::Relay relay = loaded ? loaded->config.relay : config::Config::defaults().relay;
  return merge(relay, forced != nullptr ? config::policy::build(*forced) : config::policy::read());
}

std::string identity_text(const Identity& identity) {
  json::Writer w(json::Style::Pretty);
  json::write_object(w, identity, kIdentityFields);
  return w.take();
}

std::optional<Identity> load_identity(const Path& dir, std::string_view server) {
  auto text = config::read_file(dir / kIdentityFile, kMaxIdentityFile);
  if (!text) {
    return std::nullopt;
  }
  auto value = json::parse(*text);
  if (!value) {
    return std::nullopt;
  }
  Identity id;
  // read_fields yields a true value on failure, so id.server is compared only after a full read.
  if (json::read_fields(*value, "struct Identity", kIdentityFields, id) || id.server != server) {
    return std::nullopt;
  }
  return id;
}

std::expected<void, Error> save_identity(const Path& dir, const Identity& identity) {
  using Step = base::ReplaceError::Step;
  const Path target = dir / kIdentityFile;
  Path tmp = target;
  tmp += ".tmp";
  auto saved = base::replace_file(target, tmp, identity_text(identity), base::FileMode::owner_only);
  // Once the file is in place, a folder that can't be flushed is no failure.
  if (saved || saved.error().step == Step::flush_folder) {
    return {};
  }
  // The error is already held in saved, so unlink changing errno can't alter the message below.
  if (saved.error().step != Step::create) {
    ::unlink(tmp.c_str());
  }
  return std::unexpected(
      Error{Error::Kind::IdentityFile, target.string() + ": " + saved.error().code.message()});
}

void drop_identity(const Path& dir) { ::unlink((dir / kIdentityFile).c_str()); }

}  // namespace relay
