/*
 * Fills dashboard views by hand and checks the HTML made from them, with no server involved.
 * plain() gives the common starting view; a test changes the fields its case needs and passes the
 * page to expect_golden under its own name. The relay status lines and the disconnect button are
 * checked directly, as whole or partial strings. Times are offsets from a fixed moment, so the
 * output doesn't depend on when the tests run.
 */
#include "admin/pages/dashboard.hpp"

#include <gtest/gtest.h>

#include "admin/testing/golden.hpp"

namespace admin::pages {
namespace {

using namespace std::chrono_literals;

using admin::testing::expect_golden;

// Fields not set here keep their defaults, so changing a default in the view or the settings can
// change the goldens too.
DashboardView plain() {
  DashboardView v;
  v.csrf = "c5rf";
  v.title = "lab-pc";
  v.addresses = {"192.0.2.7", "198.51.100.2"};
  v.now = base::WallTime{} + 1000h;
  return v;
}

TEST(DashboardPage, Plain) { expect_golden("dashboard_plain", dashboard(plain())); }

TEST(DashboardPage, ForcedAndManagedMarkers) {
  DashboardView v = plain();
  // Set in the settings as well as in the policy below, because the form prints the first and
  // takes only the marker and lock from the second. The brackets and ampersand must come out as
  // entities.
  v.title = v.settings.room_name = "<Lab & Co>";
  v.settings.hostname = "room.example";
  v.addresses = {"room.example"};
  v.settings.code_length = 11;  // outside the offered lengths: the clamped 10 is selected
  v.settings.admin_localhost_only = true;
  v.policy.room_name = "<Lab & Co>";
  v.policy.server_address = "room.example";
  v.policy.admin_port = 47801;
  v.policy.admin_localhost_only = true;
  v.policy.problems = {"HttpPort: \"<x>\" is not a number"};
  v.managed.group = "Floor \"3\"";
  v.managed.text_color = v.settings.text_color = config::Color{0xAB, 0xCD, 0xEF};
  // Only the managed side is set, so the box is marked and locked but prints the default held in
  // v.settings, not this value.
  v.managed.code_rotation_secs = 60;
  v.managed.start_fullscreen = true;
  v.managed_background = v.background_shown = true;
  v.warning = "config.json: bad <thing>";
  v.ok = "Settings saved. The room display updates within a second.";
  v.relay.policy.gateway_url = "https://org.example";
  v.relay.policy.gateway_enroll_code = "secret";
  v.relay.policy.gateway_enabled = true;
  v.relay.phase = relay::phase::Connected{true};
  expect_golden("dashboard_forced_managed", dashboard(v));
}

TEST(DashboardPage, RelayEnrolledWithKeyAndPresenter) {
  DashboardView v = plain();
  v.settings.relay = {"https://gw.example", "", true};
  v.relay.enrolled = true;
  v.relay.fingerprint = "AB:CD";
  v.relay.protection = keystore::Protection::Software;
  v.relay.phase = relay::phase::WrongCode{v.now + 61s};
  v.video.codecs = {config::VideoCodec::Vp8, config::VideoCodec::H264};
  v.video.unavailable = {{config::VideoCodec::Vp8, "no <vpx>"},
                         {config::VideoCodec::H264, "no decoder"}};
  v.video.presenter = "Ann <script>";
  v.video.presenter_codec = config::VideoCodec::H264;
  // own_background is what adds the Remove image form; background_shown alone gives just the
  // picture.
  v.own_background = v.background_shown = true;
  v.err = "The image couldn't be read: bad";
  expect_golden("dashboard_relay_video", dashboard(v));
}

TEST(DashboardPage, CertificateStates) {
  DashboardView v = plain();
  // The warning must name the address without these outer spaces.
  v.settings.hostname = " room.example ";
  v.cert = {true, std::nullopt, true};
  expect_golden("dashboard_cert_missing_name", lower_sections(v));
  // A set error selects the unusable branch, where missing_name is never read.
  v.cert = {true, "The private key doesn't <match>", false};
  expect_golden("dashboard_cert_unusable", lower_sections(v));
}

TEST(DashboardPage, RelayStatusLines) {
  const auto now = base::WallTime{} + 1000h;
  struct Case {
    relay::Phase phase;
    std::string text;
    std::string_view cls;
  };
  // The waits show how minutes are counted: the time is cut to whole seconds, then rounded up to
  // minutes. So 61 s gives 2, 60 s gives 1, and 900 ms gives 0 because it's already 0 s after the
  // cut. A moment in the past, or none at all, drops the sentence about trying again.
  const Case cases[] = {
      {relay::phase::NotConfigured{}, "Not configured", ""},
      {relay::phase::TurnedOff{}, "Disconnected (turned off)", ""},
      {relay::phase::Connecting{}, "Connecting\u2026", ""},
      {relay::phase::Unreachable{"timed out"}, "Can't reach the relay server: timed out", "bad"},
      {relay::phase::NeedsCode{}, "Enter the enrollment code from the relay server's administrator",
       "bad"},
      {relay::phase::WrongCode{now + 61s},
       "Wrong enrollment code. Too many tries: try again in 2 minutes", "bad"},
      {relay::phase::WrongCode{now + 60s},
       "Wrong enrollment code. Too many tries: try again in 1 minutes", "bad"},
      {relay::phase::WrongCode{now + 900ms},
       "Wrong enrollment code. Too many tries: try again in 0 minutes", "bad"},
      {relay::phase::WrongCode{now - 1s}, "Wrong enrollment code", "bad"},
      {relay::phase::WrongCode{std::nullopt}, "Wrong enrollment code", "bad"},
      {relay::phase::AwaitingApproval{}, "Waiting for approval in the relay server's console", ""},
      {relay::phase::Connected{true}, "Approved, connected: browser sharing is available", "ok"},
      {relay::phase::Rejected{}, "Rejected by the relay server's administrator", "bad"},
      {relay::phase::CodeChanged{},
       "The enrollment code changed: enter the new code and connect again", "bad"},
      {relay::phase::Removed{},
       "Removed by the relay server's administrator. Connect again to ask to rejoin", "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto line = relay_status_line(c.phase, now);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.cls, c.cls);
  }
  // Only the start of this longer text is checked. The class stays ok, since the connection itself
  // is up.
  auto off = relay_status_line(relay::phase::Connected{false}, now);
  EXPECT_TRUE(
      off.text.starts_with("Approved, connected. Browser sharing is off at the relay server"));
  EXPECT_EQ(off.cls, "ok");
}

TEST(DashboardPage, ForcedSwitchHidesDisconnect) {
  DashboardView v = plain();
  // Shows that the searched text does occur when nothing is forced; otherwise a renamed attribute
  // would let the absence check below pass for the wrong reason.
  EXPECT_NE(dashboard(v).find("value=disconnect"), std::string::npos);
  // Having a value is what hides the button, true and false alike; the value only picks the
  // sentence.
  for (bool on : {true, false}) {
    v.relay.policy.gateway_enabled = on;
    auto html = dashboard(v);
    EXPECT_EQ(html.find("value=disconnect"), std::string::npos);
    EXPECT_NE(
        html.find(on ? "Turned on by your organization." : "Turned off by your organization."),
        std::string::npos);
    EXPECT_NE(html.find("<button name=action value=connect>Connect</button> "), std::string::npos);
  }
}

}  // namespace
}  // namespace admin::pages
