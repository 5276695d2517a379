#include "relay/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/file.hpp"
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
  std::string_view server = base::trim(policy.gateway_url ? *policy.gateway_url : relay.server);
  while (server.ends_with('/')) {
    server.remove_suffix(1);
  }
  s.server = std::string(server);
  s.enroll_code = std::string(
      base::trim(policy.gateway_enroll_code ? *policy.gateway_enroll_code : relay.enroll_code));
  if (policy.gateway_enabled) {
    s.enabled = *policy.gateway_enabled;
  } else {
    s.enabled = policy.gateway_url ? true : relay.enabled;
  }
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
  if (json::read_fields(*value, "struct Identity", kIdentityFields, id) || id.server != server) {
    return std::nullopt;
  }
  return id;
}

std::expected<void, Error> save_identity(const Path& dir, const Identity& identity) {
  const Path target = dir / kIdentityFile;
  Path tmp = target;
  tmp += ".tmp";
  const auto file_error = [&](std::error_code ec) {
    return std::unexpected(Error{Error::Kind::IdentityFile, target.string() + ": " + ec.message()});
  };
  const auto failed = [&](std::error_code ec) {
    ::unlink(tmp.c_str());
    return file_error(ec);
  };
  // A stale temporary file from a crash goes; a fresh one is made exclusively
  // so no link planted in its place is followed.
  ::unlink(tmp.c_str());
  base::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return file_error(base::last_error());
  }
  if (auto ec = base::write_all(fd.get(), identity_text(identity))) {
    return failed(ec);
  }
  if (auto ec = base::sync_file(fd.get())) {
    return failed(ec);
  }
  if (auto ec = fd.close()) {
    return failed(ec);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return failed(base::last_error());
  }
  (void)base::sync_dir(dir);
  return {};
}

void drop_identity(const Path& dir) { ::unlink((dir / kIdentityFile).c_str()); }

}  // namespace relay
