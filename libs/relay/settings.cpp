#include "relay/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/file.hpp"
#include "base/text.hpp"
#include "config/data_dir.hpp"
#include "json/json.hpp"

namespace relay {

namespace {
constexpr std::string_view kIdentityFile = "relay.json";
// relay.json holds three short texts; anything much larger is not ours.
constexpr std::size_t kMaxIdentityFile = 1u << 20;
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
  w.begin_object();
  w.key("server").string(identity.server);
  w.key("room_id").string(identity.room_id);
  w.key("public_url").string(identity.public_url);
  w.end_object();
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
  constexpr std::array<std::string_view, 3> keys = {"server", "room_id", "public_url"};
  Identity id;
  std::array<std::string*, 3> fields = {&id.server, &id.room_id, &id.public_url};
  std::vector<bool> seen;
  const auto error = json::walk_fields(
      *value, "struct Identity", keys,
      [&](std::size_t i, const json::Value& v) {
        return json::store(*fields[i], json::to_string(v));
      },
      &seen);
  if (error || !seen[0] || !seen[1] || !seen[2] || id.server != server) {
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
