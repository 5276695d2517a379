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

Error refused(std::string text) { return Error{Error::Kind::Invalid, std::move(text)}; }

// "+"? then ASCII digits, after trimming, fitting in 64 bits.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  auto t = base::trim(text);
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

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::expected<std::array<std::uint64_t, 11>, Error> read_numbers(
    const Form& form, std::span<const std::string_view> unchecked) {
  std::array<std::uint64_t, 11> values{};
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    const auto& f = kNumbers[i];
    const std::uint64_t max = f.name == "code_grace_secs" ? values[1] : f.max;
    auto v = whole_number(field(form, f.name));
    const bool in_range = v && *v >= f.min && *v <= max;
    if (!v || (!in_range && !listed(unchecked, f.name))) {
      return std::unexpected(
          refused(fmt::format("{} must be a whole number from {} to {}.", f.label, f.min, max)));
    }
    values[i] = *v;
    if (f.name == "port_https") {
      for (std::size_t a = 3; a < 8; ++a) {
        for (std::size_t b = a + 1; b < 8; ++b) {
          if (values[a] == values[b]) {
            return std::unexpected(refused("The five ports must all be different."));
          }
        }
      }
    }
  }
  return values;
}

void set_flag(Form& form, std::string_view name, bool on) {
  if (on) {
    form.insert_or_assign(std::string(name), "on");
  } else if (auto it = form.find(name); it != form.end()) {
    form.erase(it);
  }
}

void set_number(Form& form, std::string_view name, std::uint64_t value) {
  form.insert_or_assign(std::string(name), std::to_string(value));
}

std::expected<void, Error> read_colour(const Form& form, std::string_view name,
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

}  // namespace

Form unmanaged_form(Form form, const config::policy::Policy& policy,
                    const config::managed::Managed& managed, const config::Config& stored) {
  if (policy.room_name || managed.room_name) {
    form.insert_or_assign("room_name", stored.room_name);
  }
  if (policy.server_address) {
    form.insert_or_assign("hostname", stored.hostname);
  }
  if (managed.text_color) {
    form.insert_or_assign("text_color", stored.text_color.to_string());
  }
  if (managed.background_color) {
    form.insert_or_assign("background_color", stored.background_color.to_string());
  }
  // The administrator's own values, even hand-edited ones out of the form's
  // range: they are what the room uses again once the gateway lets go.
  if (managed.code_length) {
    set_number(form, "code_length", stored.code_length);
  }
  if (managed.code_rotation_secs) {
    set_number(form, "code_rotation_secs", stored.code_rotation_secs);
  }
  if (managed.code_grace_secs) {
    set_number(form, "code_grace_secs", stored.code_grace_secs);
  }
  if (managed.start_fullscreen) {
    set_flag(form, "start_fullscreen", stored.start_fullscreen);
  }
  if (managed.fullscreen_during_session) {
    set_flag(form, "fullscreen_during_session", stored.fullscreen_during_session);
  }
  if (managed.address_hint) {
    set_flag(form, "address_hint", stored.address_hint);
  }
  const std::array<std::pair<const std::optional<std::uint16_t>*, std::uint16_t>, 5> ports{{
      {&policy.control_port, stored.ports.control},
      {&policy.admin_port, stored.ports.admin},
      {&policy.media_port, stored.ports.media},
      {&policy.http_port, stored.ports.http},
      {&policy.https_port, stored.ports.https},
  }};
  constexpr std::array<std::string_view, 5> kPortNames{"port_control", "port_admin", "port_media",
                                                       "port_http", "port_https"};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (*ports[i].first) {
      set_number(form, kPortNames[i], ports[i].second);
    }
  }
  if (policy.admin_localhost_only) {
    set_flag(form, "admin_localhost_only", stored.admin_localhost_only);
  }
  return form;
}

std::vector<std::string_view> managed_numbers(const config::managed::Managed& managed) {
  std::vector<std::string_view> names;
  for (auto [name, value] : {std::pair{"code_length", &managed.code_length},
                             std::pair{"code_rotation_secs", &managed.code_rotation_secs},
                             std::pair{"code_grace_secs", &managed.code_grace_secs}}) {
    if (value->has_value()) {
      names.emplace_back(name);
    }
  }
  return names;
}

std::expected<config::Config, Error> parse_settings(const Form& form, config::Config stored,
                                                    std::span<const std::string_view> unchecked) {
  const std::string room_field = field(form, "room_name");
  const auto room = base::trim(room_field);
  if (base::scalar_count(room) > 64 || base::has_control(room)) {
    return std::unexpected(refused("The room name must be at most 64 characters, on one line."));
  }
  auto numbers = read_numbers(form, unchecked);
  if (!numbers) {
    return std::unexpected(numbers.error());
  }
  auto host = std::string(base::trim(field(form, "hostname")));
  if (!host.empty() && !tls::valid_hostname(host)) {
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
  stored.room_name = std::string(room);
  stored.code_length = n[0];
  stored.code_rotation_secs = n[1];
  stored.code_grace_secs = n[2];
  stored.ports = {static_cast<std::uint16_t>(n[3]), static_cast<std::uint16_t>(n[4]),
                  static_cast<std::uint16_t>(n[5]), static_cast<std::uint16_t>(n[6]),
                  static_cast<std::uint16_t>(n[7])};
  stored.timeouts = {n[8], n[9], n[10]};
  stored.hostname = std::move(host);
  stored.fullscreen_during_session = form.contains("fullscreen_during_session");
  stored.start_fullscreen = form.contains("start_fullscreen");
  stored.address_hint = form.contains("address_hint");
  stored.admin_localhost_only = form.contains("admin_localhost_only");
  return stored;
}

std::expected<void, std::error_code> save_keeping_damaged(const config::Path& dir,
                                                          const config::Config& config,
                                                          bool stored_was_damaged) {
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
  Form& form = posted->form;
  ConfigGuard guard = co_await ctx.lock();
  auto loaded = config::Config::load(ctx.data_dir);
  const bool damaged = !loaded || loaded->warning;
  const config::Config stored = loaded ? loaded->config : config::Config::defaults();
  const auto managed = config::managed::Managed::read(ctx.data_dir);
  auto adjusted = unmanaged_form(std::move(form), ctx.policy(), managed, stored);
  auto next = parse_settings(adjusted, stored, managed_numbers(managed));
  if (!next) {
    co_return dashboard(ctx, csrf, std::nullopt, next.error().text(), 400);
  }
  if (auto saved = save_keeping_damaged(ctx.data_dir, *next, damaged); !saved) {
    co_return dashboard(ctx, csrf, std::nullopt, "Saving: " + saved.error().message(), 500);
  }
  if (next->hostname != stored.hostname && ctx.reload_tls) {
    if (auto renewed = ctx.reload_tls(*next); !renewed) {
      co_return dashboard(
          ctx, csrf, std::nullopt,
          "Settings saved, but the certificate couldn't be updated: " + renewed.error().text(),
          500);
    }
  }
  const bool restart =
      next->ports != stored.ports || next->admin_localhost_only != stored.admin_localhost_only;
  co_return http::see_other(restart ? "/admin/?m=savedrestart" : "/admin/?m=saved");
}

}  // namespace admin::console
