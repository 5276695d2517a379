#pragma once
// The settings form: putting back what the gateway or the organization
// controls, validating every field, and the POST "/admin/settings" handler.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "admin/console/context.hpp"
#include "admin/error.hpp"
#include "admin/http/form.hpp"
#include "admin/http/message.hpp"
#include "config/config.hpp"
#include "config/managed.hpp"
#include "config/policy.hpp"

namespace admin::console {

inline constexpr std::string_view kExampleHost = "room12.example.org";

// The form with every controlled field set from the stored settings, so a
// disabled or read-only field the browser did not send keeps its value.
http::Form unmanaged_form(http::Form form, const config::policy::Policy& policy,
                          const config::managed::Managed& managed, const config::Config& stored);

// What the organization or the gateway controls, as parse_settings needs it.
struct Controlled {
  // The fields unmanaged_form puts back from the stored settings.
  std::vector<std::string_view> fields;
  // The forced ports (control, admin, media, HTTP, HTTPS) the display uses in
  // place of the stored ones; a port the form can change must differ from them.
  std::array<std::optional<std::uint16_t>, 5> forced_ports;
};

Controlled controlled(const config::policy::Policy& policy,
                      const config::managed::Managed& managed);

// The stored settings with the form's fields; the first refused field's
// message (Error::Kind::Invalid) otherwise. A controlled field holds its
// stored value and is taken as it is, unchecked (a number need only be one):
// a value out of the form's rules must not block saving the others.
std::expected<config::Config, Error> parse_settings(const http::Form& form, config::Config stored,
                                                    const Controlled& controlled = {});

// Saves `config`; when the file in its place doesn't parse, its bytes are
// first kept as "config.json.bad" so nothing the administrator wrote is lost.
std::expected<void, std::error_code> save_keeping_damaged(const config::Path& dir,
                                                          const config::Config& config,
                                                          bool stored_was_damaged);

// POST "/admin/settings" (form: csrf and the settings fields).
async::Task<http::Response> settings(const Context& ctx, http::Request& request);

}  // namespace admin::console
