#pragma once
// The signed-in dashboard's HTML, from a view gathered beforehand: settings,
// relay, video and certificate state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/console/context.hpp"
#include "base/clock.hpp"
#include "config/config.hpp"
#include "config/managed.hpp"
#include "config/policy.hpp"
#include "relay/relay.hpp"

namespace admin::pages {

inline constexpr std::string_view kGatewayMarker =
    "<span class=hint>(managed by the gateway)</span>";
inline constexpr std::string_view kOrgMarker =
    "<span class=hint>(managed by your organization)</span>";
inline constexpr std::string_view kExampleRelay = "https://gateway.example.org";

struct DashboardView {
  std::optional<std::string> warning;  // the settings file's problem
  std::optional<std::string> ok;
  std::optional<std::string> err;
  std::string csrf;
  std::string title;  // the room name when not blank, else the host name
  std::vector<std::string> addresses;
  config::Config settings;  // effective
  console::CertState cert;
  relay::Status relay;
  config::policy::Policy policy;
  config::managed::Managed managed;
  console::VideoView video;
  bool background_shown = false;
  bool managed_background = false;
  bool own_background = false;
  base::WallTime now;  // for the wrong-code retry minutes
};

// The whole document; every outside value escaped.
std::string dashboard(const DashboardView& view);
// Its settings form, and the background, certificate, password and audit-log
// sections after it.
std::string settings_form(const DashboardView& view);
std::string lower_sections(const DashboardView& view);

// The relay phase's status line: its text and its class ("", "ok" or "bad").
struct StatusLine {
  std::string text;
  std::string_view cls;
};
StatusLine relay_status_line(const relay::Phase& phase, base::WallTime now);

}  // namespace admin::pages
