#pragma once
// The settings form: putting back what the gateway or the organization
// controls, validating every field, and the POST "/admin/settings" handler.
#include <expected>
#include <span>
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
Form unmanaged_form(Form form, const config::policy::Policy& policy,
                    const config::managed::Managed& managed, const config::Config& stored);

// The number fields the gateway manages: unmanaged_form puts them back as
// stored, and parse_settings keeps them so.
std::vector<std::string_view> managed_numbers(const config::managed::Managed& managed);

// The stored settings with the form's fields; the first refused field's
// message (Error::Kind::Invalid) otherwise. The `unchecked` fields need only
// be whole numbers: they hold the stored value, in the form's range or not.
std::expected<config::Config, Error> parse_settings(
    const Form& form, config::Config stored, std::span<const std::string_view> unchecked = {});

// Saves `config`; when the file in its place doesn't parse, its bytes are
// first kept as "config.json.bad" so nothing the administrator wrote is lost.
std::expected<void, std::error_code> save_keeping_damaged(const config::Path& dir,
                                                          const config::Config& config,
                                                          bool stored_was_damaged);

// POST "/admin/settings" (form: csrf and the settings fields).
async::Task<http::Response> settings(const Context& ctx, http::Request& request);

}  // namespace admin::console
