/*
 * Reads the settings forced on this machine, judges them and lays them over a Config. An
 * imp::Source loads the file once, when it is built, into a map of loosely typed values. The
 * string(), number() and flag() of ValueSource convert what forced() finds there, and build()
 * turns the results into a Policy, noting a problem for values it refuses. A file that can't be
 * used acts as if nothing were forced. Config::load_effective stacks the layers: the saved Config,
 * then the managed settings, then the policy, so a forced value wins.
 */
#include "config/policy.hpp"

#include <sys/stat.h>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/managed.hpp"
#include "json/fields.hpp"

namespace config::policy {
namespace {

// The largest 32-bit unsigned value. Numbers are held to it before they are narrowed, so the casts
// lose nothing.
constexpr std::uint64_t kMaxNumber = 4294967295u;
constexpr std::size_t kMaxServerAddress = 253;

// A number read as a signed 64-bit integer, when that reading is exact.
std::optional<std::int64_t> exact_i64(const Forced& v) {
  // Taken as it is: a detour through double would round integers past 2^53.
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    return *i;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    // 2^63 itself is out of range; every double below it converts exactly when whole.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 &&
        *d < 9223372036854775808.0) {
      // Converting a double outside the range is undefined, so the tests come first. They also
      // stop NaN and the infinities. 6.0 gives 6, while 6.5 gives nothing.
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

// Allows blanks around the number and one leading plus: " +8080 " gives 8080. Empty text, a lone
// "+", "-1" and "80.0" fail.
std::expected<std::uint32_t, Error> number_from_text(const std::string& text) {
  std::string_view t = base::trim(text);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
  }
  std::uint64_t n = 0;
  bool ok = !t.empty();
  for (char c : t) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so `n` stays below 2^36 and can't wrap, however long the text is.
    if (n > kMaxNumber) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    return std::unexpected(
        Error{Error::Kind::NotANumber, fmt::format("{} isn't a number", base::quote(text))});
  }
  return static_cast<std::uint32_t>(n);
}

// Blank text counts as not forced and is no problem.
std::optional<std::string> trimmed_text(const Source& s, std::string_view key) {
  auto text = s.string(key);
  if (!text) {
    return std::nullopt;
  }
  std::string_view t = base::trim(*text);
  if (t.empty()) {
    return std::nullopt;
  }
  // Copied because `t` only views the local string.
  return std::string(t);
}

// Expects text that isn't empty, as trimmed_text() gives it: empty text would pass.
bool valid_server_address(std::string_view t) {
  if (t.size() > kMaxServerAddress) {
    return false;
  }
  std::size_t colons = 0;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':';
    if (!ok) {
      return false;
    }
    colons += c == ':';
  }
  // One colon means a host with a port, which isn't wanted here. None fits a name or an IPv4
  // address, two or more an IPv6 one: "example.org:8080" fails, "::1" passes.
  return colons != 1;
}

void problem(Policy& p, std::string_view key, std::string_view text) {
  p.problems.push_back(fmt::format("{}: {}", key, text));
}

// The reading has two layers: the outer is empty when nothing is forced, the inner holds a number
// or an error. Just the error and a number out of range are noted as problems.
std::optional<std::uint16_t> port(const Source& s, Policy& p, std::string_view key,
                                  std::uint32_t min) {
  auto n = s.number(key);
  if (!n) {
    return std::nullopt;
  }
  if (!*n) {
    problem(p, key, n->error().text());
    return std::nullopt;
  }
  // Must come before the cast to 16 bits, which would turn 65616 into 80.
  if (**n < min || **n > 65535) {
    problem(p, key, fmt::format("{} isn't from {} to 65535", **n, min));
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(**n);
}

std::optional<bool> flag(const Source& s, Policy& p, std::string_view key) {
  auto f = s.flag(key);
  if (!f) {
    return std::nullopt;
  }
  // Asks whether the reading failed, not whether the flag is false. The flag itself is `**f`.
  if (!*f) {
    problem(p, key, f->error().text());
    return std::nullopt;
  }
  return **f;
}

// One line per change of reason, not one per reading each second.
void note_problem(const std::optional<std::string>& why) {
  // Shared by all callers and threads, hence the lock.
  static std::mutex mutex;
  static std::optional<std::string> last;
  std::lock_guard lock(mutex);
  if (why && why != last) {
    base::log("config", *why);
  }
  // A good reading is stored too and clears the memory, so the same problem is logged again if it
  // returns later.
  last = why;
}

Forced forced_from_json(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Bool:
      return v.as_bool();
    case json::Kind::String:
      return v.text();
    case json::Kind::Number: {
      // Tried first so that large integers keep all their digits.
      if (auto i = json::to_i64(v)) {
        return *i;
      }
      // Not an integer lexeme, or past 64 bits: its double value.
      return std::strtod(v.text().c_str(), nullptr);
    }
    default:
      // Still a forced value: number() and flag() report it as an error instead of treating the
      // key as unset.
      return Other{};
  }
}

using Values = std::map<std::string, Forced, std::less<>>;

// A key must be listed here to be picked up from the file. build() needs its own step for it as
// well.
constexpr std::array<std::string_view, 11> kKeys{
    kRoomName,  kServerAddress,      kControlPort,    kAdminPort,  kMediaPort,        kHttpPort,
    kHttpsPort, kAdminLocalhostOnly, kGatewayEnabled, kGatewayUrl, kGatewayEnrollCode};

// Every preference is read alike, whatever its type: the file may force any of
// them, and build() judges the value.
template <std::size_t I>
std::optional<json::Error> read_forced(Values& values, const json::Value& v) {
  // No type is refused here, so one odd value can't make the whole file unusable.
  values.emplace(std::string(kKeys[I]), forced_from_json(v));
  return std::nullopt;
}

// A reader gets just the map and the value, not the key. So each index gets its own read_forced,
// which knows its key at compile time.
template <std::size_t... I>
constexpr std::array<json::Field<Values>, sizeof...(I)> forced_fields(std::index_sequence<I...>) {
  return {{{kKeys[I], false, read_forced<I>}...}};
}

constexpr auto kForcedFields = forced_fields(std::make_index_sequence<kKeys.size()>());

}  // namespace

// A value of another type reads as not forced, without an error, unlike in number() and flag().
std::optional<std::string> ValueSource::string(std::string_view key) const {
  auto v = forced(key);
  if (!v) {
    return std::nullopt;
  }
  if (auto* s = std::get_if<std::string>(&*v)) {
    // `v` is this call's own copy, so its text can be moved out.
    return std::move(*s);
  }
  return std::nullopt;
}

// Text is parsed, other types must be exact whole numbers: "8080" and 8080.0 pass, while -1, 6.5,
// 4294967296 and true are errors.
std::optional<std::expected<std::uint32_t, Error>> ValueSource::number(std::string_view key) const {
  auto v = forced(key);
  if (!v) {
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(&*v)) {
    return number_from_text(*s);
  }
  auto i = exact_i64(*v);
  if (i && *i >= 0 && static_cast<std::uint64_t>(*i) <= kMaxNumber) {
    return static_cast<std::uint32_t>(*i);
  }
  return std::unexpected(Error{Error::Kind::NotAWholeNumber, "not a whole number"});
}

// Any whole number but 0 means true. 0.5 is an error, and so is text, even "true".
std::optional<std::expected<bool, Error>> ValueSource::flag(std::string_view key) const {
  auto v = forced(key);
  if (!v) {
    return std::nullopt;
  }
  if (const auto* b = std::get_if<bool>(&*v)) {
    return *b;
  }
  if (auto i = exact_i64(*v)) {
    return *i != 0;
  }
  return std::unexpected(Error{Error::Kind::NotABoolean, "not a boolean"});
}

// A refused value leaves its own field unset and adds a line to `problems`, and the others still
// count.
Policy build(const Source& s) {
  Policy p;
  if (auto name = trimmed_text(s, kRoomName)) {
    // Tested after trimming, so blanks around the name don't count towards its length.
    if (!acceptable_room_name(*name)) {
      problem(p, kRoomName, "longer than 64 characters, or more than one line");
    } else {
      p.room_name = std::move(name);
    }
  }
  if (auto address = trimmed_text(s, kServerAddress)) {
    if (valid_server_address(*address)) {
      p.server_address = std::move(address);
    } else {
      problem(p, kServerAddress,
              fmt::format("{} isn't a host name or IP address (no https:// or port)",
                          base::quote(*address)));
    }
  }
  p.control_port = port(s, p, kControlPort, 1024);
  p.admin_port = port(s, p, kAdminPort, 1024);
  p.media_port = port(s, p, kMediaPort, 1024);
  // The web ports may go down to 1, so 80 and 443 can be forced. The three above start at 1024.
  p.http_port = port(s, p, kHttpPort, 1);
  p.https_port = port(s, p, kHttpsPort, 1);
  p.admin_localhost_only = flag(s, p, kAdminLocalhostOnly);
  p.gateway_enabled = flag(s, p, kGatewayEnabled);
  p.gateway_url = trimmed_text(s, kGatewayUrl);
  p.gateway_enroll_code = trimmed_text(s, kGatewayEnrollCode);
  return p;
}

// Loads the file anew on each call, so a change takes effect at the next one. Trouble with the
// file goes to the log, trouble with single values into the returned Policy.
Policy read() {
  imp::Source source;
  note_problem(source.problem());
  return build(source);
}

// The gateway fields and `problems` have no counterpart here and stay with the Policy.
Config Policy::applied(Config c) const {
  if (room_name) {
    c.room_name = *room_name;
  }
  if (server_address) {
    c.hostname = *server_address;
  }
  if (control_port) {
    c.ports.control = *control_port;
  }
  if (admin_port) {
    c.ports.admin = *admin_port;
  }
  if (media_port) {
    c.ports.media = *media_port;
  }
  if (http_port) {
    c.ports.http = *http_port;
  }
  if (https_port) {
    c.ports.https = *https_port;
  }
  if (admin_localhost_only) {
    c.admin_localhost_only = *admin_localhost_only;
  }
  return c;
}

namespace imp {

namespace {

// The file's values; none when it is missing; the reason when it is not used.
std::expected<std::optional<Values>, Error> load_file(const Path& file, uid_t trusted_owner) {
  auto refuse = [](std::string why) {
    return std::unexpected(Error{Error::Kind::UntrustedPolicy, std::move(why)});
  };
  auto fd = base::open_for_reading(file);
  if (!fd) {
    const std::error_code ec = fd.error();
    // Nothing is forced in the usual case of no file, so this is a success without values. The
    // second code means that a parent in the path is not a directory.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return std::optional<Values>();
    }
    return refuse(ec.message());
  }
  // Checked and read through the same open file, so a swap of the path changes nothing.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return refuse(base::last_error().message());
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse("it is not a regular file");
  }
  if (st.st_uid != trusted_owner) {
    return refuse(trusted_owner == 0 ? "it is not owned by root"
                                     : "it is not owned by the expected user");
  }
  // Reading by others is fine: mode 0644 passes, 0664 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse("group or others can write to it");
  }

  std::string text;
  if (auto ec = base::read_regular(fd->get(), kMaxSettingsFile, text)) {
    return refuse(ec.message());
  }
  auto value = json::parse(text);
  if (!value) {
    return refuse(value.error().text());
  }
  Values values;
  // An error here discards what was already collected, so a file is used whole or not at all.
  if (auto err = json::read_fields(*value, "a map of preference names", kForcedFields, values)) {
    return refuse(err->text());
  }
  return std::optional<Values>(std::move(values));
}

}  // namespace

// Never reports failure to the caller directly: `problem_` gets the reason and `values_` stays
// empty, so forced() finds nothing. A missing file sets neither.
Source::Source(const Path& file, uid_t trusted_owner) {
  auto values = load_file(file, trusted_owner);
  if (!values) {
    problem_ = fmt::format("not using the forced settings in {}: {}", file.string(),
                           values.error().text());
  } else if (*values) {
    values_ = std::move(**values);
  }
}

std::optional<Forced> Source::forced(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Loads the whole file for one key. The value is returned as a copy, so it outlives the temporary
// Source.
std::optional<Forced> forced(std::string_view key) { return Source().forced(key); }

}  // namespace imp
}  // namespace config::policy

namespace config {

namespace {

// The order of the two overlays decides who wins: a room name set in both comes from the policy.
// If the Config can't be loaded, neither is read.
template <class ReadPolicy>
std::expected<Loaded, std::error_code> effective(const Path& dir, ReadPolicy read_policy) {
  auto loaded = Config::load(dir);
  if (!loaded) {
    return loaded;
  }
  managed::Managed::read(dir).apply(loaded->config);
  loaded->config = read_policy().applied(std::move(loaded->config));
  return loaded;
}

}  // namespace

std::expected<Loaded, std::error_code> Config::load_effective(const Path& dir) {
  return effective(dir, [] { return policy::read(); });
}

// Takes the forced values from a Source the caller has already loaded, and reads no policy file
// itself.
std::expected<Loaded, std::error_code> Config::load_effective(const Path& dir,
                                                              const policy::Source& forced) {
  return effective(dir, [&] { return policy::build(forced); });
}

}  // namespace config
