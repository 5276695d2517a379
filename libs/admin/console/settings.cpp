/*
 * Turns a posted settings form into a saved configuration. One table gives the number fields their
 * ranges; another says which fields the policy or the managed settings control and how their
 * stored values look in a form. The handler loads the stored settings under the locks, puts the
 * controlled ones back into the form and parses the result over a copy of those settings. What
 * passes is saved, and the certificate is reloaded if the server address changed.
 */
#include "admin/console/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "admin/console/dashboard.hpp"
#include "admin/tls/tls.hpp"
#include "base/text.hpp"

namespace admin::console {

namespace {

using config::managed::Managed;
using config::policy::Policy;

Error refused(std::string text) { return Error{Error::Kind::Invalid, std::move(text)}; }

// "+"? then ASCII digits, after trimming, fitting in 64 bits.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  auto t = base::trim(text);
  // One plus sign is dropped: "+80" reads as 80, "+" alone counts as empty, and "++80" fails on
  // its second sign.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
  }
  if (t.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : t) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow wraps silently. After 1844674407370955161
    // a digit 5 still gives the largest 64-bit value, but for a 6 the limit is 1844674407370955160
    // and the number is refused.
    if (value > (kMax - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

struct NumberField {
  std::string_view name;
  std::string_view label;
  std::uint64_t min;
  std::uint64_t max;  // the grace time's maximum is the interval just read
};

// The position here is the index into Numbers, and parse_settings assigns its fields by it. The
// interval must come before the old-code time, whose maximum is taken from it, and the five ports
// must stay together.
constexpr std::array<NumberField, 11> kNumbers{{
    {"code_length", "Digits", 4, 10},
    {"code_rotation_secs", "The code change interval", 30, 3600},
    {"code_grace_secs", "The old-code time", 0, 0},
    {"port_control", "The control port", 1024, 65535},
    {"port_admin", "The admin port", 1024, 65535},
    {"port_media", "The media port", 1024, 65535},
    {"port_http", "The download page's HTTP port", 1, 65535},
    {"port_https", "The download page's HTTPS port", 1, 65535},
    {"pairing_secs", "The pairing time limit", 10, 300},
    {"heartbeat_secs", "The lost-connection time", 6, 120},
    {"not_sharing_secs", "The not-sharing time", 30, 3600},
}};
constexpr std::size_t kFirstPort = 3;  // the five ports follow in Controlled's order
constexpr std::size_t kPorts = 5;

using Numbers = std::array<std::uint64_t, kNumbers.size()>;

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Any two ports equal where the administrator can change one of the two. A
// controlled port counts at the value the display uses in its place; two
// controlled ports that clash are not the form's to mend.
bool ports_clash(const Numbers& values, const Controlled& controlled) {
  std::array<bool, kPorts> fixed{};
  std::array<std::uint64_t, kPorts> in_use{};
  for (std::size_t k = 0; k < kPorts; ++k) {
    fixed[k] = listed(controlled.fields, kNumbers[kFirstPort + k].name);
    const auto& forced = controlled.forced_ports[k];
    in_use[k] = (fixed[k] && forced) ? *forced : values[kFirstPort + k];
  }
  for (std::size_t a = 0; a < kPorts; ++a) {
    for (std::size_t b = a + 1; b < kPorts; ++b) {
      // With the control port forced to 7000, a free admin port of 7000 clashes, even if the
      // stored control port is 5000. Two forced ports that are both 7000 pass.
      if (!(fixed[a] && fixed[b]) && in_use[a] == in_use[b]) {
        return true;
      }
    }
  }
  return false;
}

// A controlled number is the stored value put back: it need only fit its
// setting, not the form's range.
std::expected<Numbers, Error> read_numbers(const http::Form& form, const Controlled& controlled) {
  Numbers values{};
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    const auto& f = kNumbers[i];
    const bool port = i >= kFirstPort && i < kFirstPort + kPorts;
    // values[1] is the interval read one step earlier: with 60 there, the form may set an old-code
    // time of 0 to 60.
    const std::uint64_t max = f.name == "code_grace_secs" ? values[1] : f.max;
    auto v = whole_number(http::field(form, f.name));
    // v is tested first because the rest dereferences it. A controlled port is still held to 16
    // bits, as parse_settings narrows it and 65536 would become 0.
    const bool fits = v && (listed(controlled.fields, f.name)
                                ? (!port || *v <= std::numeric_limits<std::uint16_t>::max())
                                : (*v >= f.min && *v <= max));
    if (!fits) {
      return std::unexpected(
          refused(fmt::format("{} must be a whole number from {} to {}.", f.label, f.min, max)));
    }
    values[i] = *v;
    // Runs once, after the fifth port, when the five values are filled in. A clash is therefore
    // reported before a bad time limit further down the table.
    if (i == kFirstPort + kPorts - 1 && ports_clash(values, controlled)) {
      return std::unexpected(refused("The five ports must all be different."));
    }
  }
  return values;
}

// A form without the field leaves the colour as the caller passed it; a field that is present has
// to parse.
std::expected<void, Error> read_colour(const http::Form& form, std::string_view name,
                                       config::Color& out) {
  auto it = form.find(name);
  if (it == form.end()) {
    return {};
  }
  auto colour = config::Color::from_str(base::trim(it->second));
  if (!colour) {
    return std::unexpected(refused(colour.error().text()));
  }
  out = *colour;
  return {};
}

// A field the organization or the gateway may control, and its stored value
// as the form carries it (none: a box left unchecked). Put back as stored,
// even when hand-edited out of the form's range: it is what the room uses
// again once the control ends.
struct ControlledField {
  std::string_view name;
  bool (*controlled)(const Policy&, const Managed&);
  std::optional<std::string> (*stored)(const config::Config&);
};

using Text = std::optional<std::string>;

// Browsers leave an unchecked box out of the form, so off is a missing value and not the word
// "off".
Text box(bool on) { return on ? Text("on") : std::nullopt; }

// The names must match those in kNumbers and parse_settings, which are compared as text. Under a
// misspelled name the posted value would be taken and checked like a free field. The room name is
// the one entry that either source can control.
constexpr std::array<ControlledField, 16> kControlled{{
    {"room_name", [](const Policy& p, const Managed& m) { return p.room_name || m.room_name; },
     [](const config::Config& c) -> Text { return c.room_name; }},
    {"hostname", [](const Policy& p, const Managed&) { return p.server_address.has_value(); },
     [](const config::Config& c) -> Text { return c.hostname; }},
    {"text_color", [](const Policy&, const Managed& m) { return m.text_color.has_value(); },
     [](const config::Config& c) -> Text { return c.text_color.to_string(); }},
    {"background_color",
     [](const Policy&, const Managed& m) { return m.background_color.has_value(); },
     [](const config::Config& c) -> Text { return c.background_color.to_string(); }},
    {"code_length", [](const Policy&, const Managed& m) { return m.code_length.has_value(); },
     [](const config::Config& c) -> Text { return std::to_string(c.code_length); }},
    {"code_rotation_secs",
     [](const Policy&, const Managed& m) { return m.code_rotation_secs.has_value(); },
     [](const config::Config& c) -> Text { return std::to_string(c.code_rotation_secs); }},
    {"code_grace_secs",
     [](const Policy&, const Managed& m) { return m.code_grace_secs.has_value(); },
     [](const config::Config& c) -> Text { return std::to_string(c.code_grace_secs); }},
    {"start_fullscreen",
     [](const Policy&, const Managed& m) { return m.start_fullscreen.has_value(); },
     [](const config::Config& c) { return box(c.start_fullscreen); }},
    {"fullscreen_during_session",
     [](const Policy&, const Managed& m) { return m.fullscreen_during_session.has_value(); },
     [](const config::Config& c) { return box(c.fullscreen_during_session); }},
    {"address_hint", [](const Policy&, const Managed& m) { return m.address_hint.has_value(); },
     [](const config::Config& c) { return box(c.address_hint); }},
    {"port_control", [](const Policy& p, const Managed&) { return p.control_port.has_value(); },
     [](const config::Config& c) -> Text { return std::to_string(c.ports.control); }},
    {"port_admin", [](const Policy& p, const Managed&) { return p.admin_port.has_value(); },
     [](const config::Config& c) -> Text { return std::to_string(c.ports.admin); }},
    {"port_media", [](const Policy& p, const Managed&) { return p.media_port.has_value(); },
     [](const config::Config& c) -> Text { return std::to_string(c.ports.media); }},
    {"port_http", [](const Policy& p, const Managed&) { return p.http_port.has_value(); },
     [](const config::Config& c) -> Text { return std::to_string(c.ports.http); }},
    {"port_https", [](const Policy& p, const Managed&) { return p.https_port.has_value(); },
     [](const config::Config& c) -> Text { return std::to_string(c.ports.https); }},
    {"admin_localhost_only",
     [](const Policy& p, const Managed&) { return p.admin_localhost_only.has_value(); },
     [](const config::Config& c) { return box(c.admin_localhost_only); }},
}};

}  // namespace

// Replaces values as well as filling gaps: if the room name is controlled and stored as "A", a
// posted "B" gives way to "A". The controlling value itself isn't put in, so it doesn't reach the
// file through this form.
http::Form unmanaged_form(http::Form form, const config::policy::Policy& policy,
                          const config::managed::Managed& managed, const config::Config& stored) {
  for (const auto& f : kControlled) {
    if (!f.controlled(policy, managed)) {
      continue;
    }
    if (auto value = f.stored(stored)) {
      form.insert_or_assign(std::string(f.name), std::move(*value));
    } else if (auto it = form.find(f.name); it != form.end()) {
      // The stored box is off, so a posted "on" has to go: parse_settings takes mere presence as
      // on.
      form.erase(it);
    }
  }
  return form;
}

Controlled controlled(const config::policy::Policy& policy,
                      const config::managed::Managed& managed) {
  Controlled out;
  for (const auto& f : kControlled) {
    if (f.controlled(policy, managed)) {
      out.fields.push_back(f.name);
    }
  }
  // Entry k belongs to kNumbers[kFirstPort + k], which is how ports_clash pairs them; a different
  // order would compare the wrong ports.
  out.forced_ports = {policy.control_port, policy.admin_port, policy.media_port, policy.http_port,
                      policy.https_port};
  return out;
}

// Works on its own copy of the stored settings, so values the form doesn't carry, such as the
// relay's, are kept and an early return leaves the caller's settings alone. The first failed check
// decides the message: room name, numbers, server address, then colours.
std::expected<config::Config, Error> parse_settings(const http::Form& form, config::Config stored,
                                                    const Controlled& controlled) {
  // A controlled room name or server address is the stored one put back:
  // kept byte for byte, neither trimmed nor checked.
  auto text = [&](std::string_view name) {
    const std::string value = http::field(form, name);
    return listed(controlled.fields, name) ? value : std::string(base::trim(value));
  };
  std::string room = text("room_name");
  // The limit is in characters, not bytes: 64 times "ü" is 128 bytes in UTF-8 and passes. So does
  // an empty name.
  if (!listed(controlled.fields, "room_name") &&
      (base::scalar_count(room) > 64 || base::has_control(room))) {
    return std::unexpected(refused("The room name must be at most 64 characters, on one line."));
  }
  auto numbers = read_numbers(form, controlled);
  if (!numbers) {
    return std::unexpected(numbers.error());
  }
  std::string host = text("hostname");
  if (!listed(controlled.fields, "hostname") && !host.empty() && !tls::valid_hostname(host)) {
    return std::unexpected(refused(
        fmt::format("The server address must be a host name (like {}) or an IP address, without "
                    "https:// or a port.",
                    kExampleHost)));
  }
  for (auto [name, colour] : {std::pair{"text_color", &stored.text_color},
                              std::pair{"background_color", &stored.background_color}}) {
    if (auto ok = read_colour(form, name, *colour); !ok) {
      return std::unexpected(ok.error());
    }
  }
  const auto& n = *numbers;
  stored.room_name = std::move(room);
  stored.code_length = n[0];
  stored.code_rotation_secs = n[1];
  stored.code_grace_secs = n[2];
  // The casts lose nothing, as read_numbers refuses a port above 65535 whether it is controlled or
  // not.
  stored.ports = {static_cast<std::uint16_t>(n[3]), static_cast<std::uint16_t>(n[4]),
                  static_cast<std::uint16_t>(n[5]), static_cast<std::uint16_t>(n[6]),
                  static_cast<std::uint16_t>(n[7])};
  stored.timeouts = {n[8], n[9], n[10]};
  stored.hostname = std::move(host);
  // Presence alone decides, so a missing box turns its setting off. A controlled box must already
  // have been put back by unmanaged_form.
  stored.fullscreen_during_session = form.contains("fullscreen_during_session");
  stored.start_fullscreen = form.contains("start_fullscreen");
  stored.address_hint = form.contains("address_hint");
  stored.admin_localhost_only = form.contains("admin_localhost_only");
  return stored;
}

std::expected<void, std::error_code> save_keeping_damaged(const config::Path& dir,
                                                          const config::Config& config,
                                                          bool stored_was_damaged) {
  // The copy has to succeed before the save replaces the file. If it fails, the damaged original
  // is still in place and the caller gets the error.
  if (stored_was_damaged) {
    auto bytes = config::read_file(dir / "config.json");
    if (bytes) {
      // Owner-only like the original: it may hold the enrollment code.
      auto kept =
          config::replace_file(dir, "config.json.bad", *bytes, config::FileMode::owner_only);
      if (!kept) {
        return kept;
      }
    } else if (bytes.error() != std::errc::no_such_file_or_directory) {
      // A missing file leaves nothing to keep and goes on to the save. Another read error stops
      // here, since saving would overwrite bytes that weren't copied.
      return std::unexpected(bytes.error());
    }
  }
  return config.save(dir);
}

async::Task<http::Response> settings(const Context& ctx, http::Request& request) {
  auto posted = ctx.posted_form(request);
  if (!posted) {
    co_return std::move(posted.error());
  }
  const std::string csrf = std::move(posted->csrf);
  http::Form& form = posted->form;
  // Both locks are taken before the load, so another holder of them can't change the file between
  // this load and the save and have its change overwritten.
  ConfigGuard guard = co_await ctx.lock();
  // Held by this thread up to the save, with nothing awaited in between.
  auto changing = config::lock_changes();
  auto loaded = config::Config::load(ctx.data_dir);
  const bool damaged = !loaded || loaded->warning;
  // Stays unchanged beside the new settings for the comparisons after the save. When nothing could
  // be loaded, values the form doesn't carry come from the defaults.
  const config::Config stored = loaded ? loaded->config : config::Config::defaults();
  const auto policy = ctx.policy();
  const auto managed = config::managed::Managed::read(ctx.data_dir);
  auto adjusted = unmanaged_form(std::move(form), policy, managed, stored);
  // Uses the same policy and managed settings as the line above, so the fields left unchecked are
  // exactly those that were put back.
  auto next = parse_settings(adjusted, stored, controlled(policy, managed));
  if (!next) {
    co_return dashboard(ctx, csrf, std::nullopt, next.error().text(), 400);
  }
  if (auto saved = save_keeping_damaged(ctx.data_dir, *next, damaged); !saved) {
    co_return dashboard(ctx, csrf, std::nullopt, "Saving: " + saved.error().message(), 500);
  }
  changing.unlock();
  // Comes after the save, so a failed reload answers 500 while the new settings stay on disk.
  // Without a reload_tls function a changed address is just saved.
  if (next->hostname != stored.hostname && ctx.reload_tls) {
    if (auto renewed = ctx.reload_tls(*next); !renewed) {
      co_return dashboard(
          ctx, csrf, std::nullopt,
          "Settings saved, but the certificate couldn't be updated: " + renewed.error().text(),
          500);
    }
  }
  // A change to the ports or to local-only access gets its own message code; other changes, the
  // server address included, give the plain one.
  const bool restart =
      next->ports != stored.ports || next->admin_localhost_only != stored.admin_localhost_only;
  co_return http::see_other(restart ? "/admin/?m=savedrestart" : "/admin/?m=saved");
}

}  // namespace admin::console
