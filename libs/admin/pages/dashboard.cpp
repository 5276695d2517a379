// The dashboard's HTML, section by section, as one line of fixed fragments.
#include "admin/pages/dashboard.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <variant>

#include "admin/pages/html.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "keystore/key_store.hpp"

namespace admin::pages {

namespace {

std::string_view codec_name(config::VideoCodec c) { return c.label(); }

// The hidden token for the page's POST forms. It is placed inside a quoted attribute, so it goes
// through esc like other values.
std::string csrf_input(const DashboardView& v) {
  return "<input type=hidden name=csrf value=\"" + esc(v.csrf) + "\">";
}

std::string header(const DashboardView& v) {
  std::string joined;
  for (const auto& a : v.addresses) {
    // The separator depends on whether anything has been joined yet, so the first address gets
    // none and there is no trailing comma. The joined text is escaped once, as a whole, by the
    // caller's markup below.
    joined += (joined.empty() ? "" : ", ") + a;
  }
  return "<header><div><h1>" + esc(v.title) + "</h1><p class=sub>Mirravane admin \u00b7 " +
         esc(joined) + "</p></div><form class=inline method=post action=/admin/logout>" +
         csrf_input(v) + "<button class=plain>Sign out</button></form></header>";
}

// Banners run from the outcome of the last action to the standing problems: first ok and err, then
// a settings file that couldn't be used, then policy entries that were ignored.
std::string notices(const DashboardView& v) {
  std::string out = banners(v.ok, v.err);
  if (v.warning) {
    out += "<div class=\"banner warn\">The settings file has errors, so the defaults are in use: " +
           esc(*v.warning) + ". Saving below replaces it.</div>";
  }
  // Tested first so that an empty list doesn't leave a banner with no items.
  if (!v.policy.problems.empty()) {
    out +=
        "<div class=\"banner warn\">Your organization's policy has settings this server can't "
        "use, so they're ignored:<ul>";
    for (const auto& p : v.policy.problems) {
      out += "<li>" + esc(p) + "</li>";
    }
    out += "</ul></div>";
  }
  return out;
}

std::string video(const DashboardView& v) {
  std::string out = "<section id=video><h2>Video</h2>";
  // Both values are needed for the sentence and both are dereferenced, so a presenter without a
  // codec falls to the other branch.
  if (v.video.presenter && v.video.presenter_codec) {
    out += "<p class=\"status ok\">" + esc(*v.video.presenter) + " is presenting, in " +
           std::string(codec_name(*v.video.presenter_codec)) + ".</p>";
  } else {
    out += "<p>No one is presenting.</p>";
  }
  if (!v.video.codecs.empty()) {
    std::string names;
    for (auto c : v.video.codecs) {
      // Two codecs read "A and B". The explicit std::string is needed because codec_name gives a
      // string_view, which can't be added to a string directly.
      names += (names.empty() ? "" : " and ") + std::string(codec_name(c));
    }
    out += "<p>This room shows " + names + ".</p>";
  }
  for (const auto& [codec, reason] : v.video.unavailable) {
    out += "<p class=\"status bad\">" + std::string(codec_name(codec)) +
           " not available on this PC: " + esc(reason) + "</p>";
    if (codec == config::VideoCodec::H264) {
      out +=
          "<p class=hint>Phones and tablets send H.264, so they can't present here until it "
          "is.</p>";
    }
  }
  return out + "</section>";
}

// Picks one of three fields, and the order matters: a policy code wins over everything, then an
// enrolled display with no stored code gets an empty field, and the rest get the stored code
// filled in.
std::string enrollment_code(const DashboardView& v) {
  const auto& policy = v.relay.policy;
  // The value is a fixed row of six bullets, so the page reveals neither the code nor its length.
  // The input has no name, so the browser leaves it out of the posted form and the bullets can't
  // be saved as a code.
  if (policy.gateway_enroll_code) {
    return fmt::format(
        "<label for=rc>Enrollment code {}</label><input type=text id=rc "
        "value=\"\u2022\u2022\u2022\u2022\u2022\u2022\" readonly>",
        kOrgMarker);
  }
  // A display that is enrolled but still has a code stored doesn't stop here; it gets the last
  // form, with that code shown.
  if (v.relay.enrolled && v.settings.relay.enroll_code.empty()) {
    return "<label for=rc>Enrollment code <span class=hint>(not needed: this display is "
           "enrolled. Only enter a new one if the relay server's code changed)</span></label>"
           "<input type=text id=rc name=code autocomplete=off spellcheck=false>";
  }
  return "<label for=rc>Enrollment code <span class=hint>(from the relay server's administrator; "
         "cleared once this display is approved)</span></label><input type=text id=rc name=code "
         "value=\"" +
         esc(v.settings.relay.enroll_code) + "\" autocomplete=off spellcheck=false>";
}

std::string relay_section(const DashboardView& v) {
  // The text can carry an error message from outside, so it is escaped below. The class is one of
  // the fixed literals in relay_status_line and goes in as it is.
  const auto line = relay_status_line(v.relay.phase, v.now);
  std::string out =
      "<section id=relay><h2>Relay</h2><p class=sub>Lets presenters share from a web browser "
      "with nothing installed, through your organization's Mirravane Gateway. Sharing with the "
      "app works either way.</p><p class=\"status " +
      std::string(line.cls) + "\" role=status>" + esc(line.text) + "</p>";
  if (v.relay.fingerprint) {
    // Stays empty when the protection isn't known; the hint then starts with the full stop that
    // closes the fingerprint sentence.
    std::string kept;
    if (v.relay.protection) {
      kept = " (key kept in: " + esc(keystore::display_text(*v.relay.protection)) + ")";
    }
    out += "<p>This display's key fingerprint: <code class=pick>" + esc(*v.relay.fingerprint) +
           "</code><span class=hint>" + kept +
           ". The relay server's console shows the same fingerprint for this display: check it "
           "before approving.</span></p>";
  }
  // A policy address takes the place of the display's own setting and makes the field readonly.
  // Unlike a disabled field, a readonly one is still posted, so the form sends a server value
  // either way.
  const auto& forced_url = v.relay.policy.gateway_url;
  out += "<form method=post action=/admin/relay>" + csrf_input(v) + "<label for=rs>Relay server " +
         std::string(forced_url ? kOrgMarker : "") +
         "</label><input type=text id=rs name=server value=\"" +
         esc(forced_url ? *forced_url : v.settings.relay.server) + "\" placeholder=\"" +
         std::string(kExampleRelay) + "\" spellcheck=false autocapitalize=off" +
         (forced_url ? " readonly" : "") + ">";
  out += enrollment_code(v);
  const auto& forced_on = v.relay.policy.gateway_enabled;
  // An optional bool: this asks whether the policy decides at all, while *forced_on is what it
  // decides. A policy that turns the relay off also enters this branch.
  if (forced_on) {
    out += std::string("<p class=hint>Turned ") + (*forced_on ? "on" : "off") +
           " by your organization.</p>";
  }
  // The buttons share the name action, and a browser posts just the pressed one's value, which is
  // how a single form serves three commands.
  out += "<button name=action value=connect>Connect</button> ";
  // Left out whenever the policy decides, whether it says on or off.
  if (!forced_on) {
    out += "<button name=action value=disconnect class=plain>Disconnect</button> ";
  }
  out +=
      "<button name=action value=forget class=plain>Forget</button><p class=hint>Disconnect "
      "stops using the relay but keeps this display's enrollment. Forget deletes its room ID and "
      "key; it must then enroll again and be approved again.</p></form></section>";
  if (v.managed_background || v.managed.any()) {
    out += "<div class=\"banner ok\">This room is in the gateway's group \u201c" +
           esc(v.managed.group) +
           "\u201d: settings marked \u201cmanaged by the gateway\u201d are set in its "
           "console.</div>";
  }
  return out;
}

}  // namespace

// Turns a phase into plain text and a class; the text is not escaped, so whoever puts it into HTML
// must do that. There is no catch-all handler, so a phase type added to the variant fails to
// compile until it has a line here.
StatusLine relay_status_line(const relay::Phase& phase, base::WallTime now) {
  using namespace relay::phase;
  return std::visit(base::overloaded{
                        [](const NotConfigured&) {
                          return StatusLine{"Not configured", ""};
                        },
                        [](const TurnedOff&) {
                          return StatusLine{"Disconnected (turned off)", ""};
                        },
                        [](const Connecting&) {
                          return StatusLine{"Connecting\u2026", ""};
                        },
                        [](const Unreachable& p) {
                          return StatusLine{"Can't reach the relay server: " + p.error, "bad"};
                        },
                        [](const NeedsCode&) {
                          return StatusLine{
                              "Enter the enrollment code from the relay server's administrator",
                              "bad"};
                        },
                        [&](const WrongCode& p) {
                          // Without a retry time, or once it has passed, there is no wait to
                          // announce. This also keeps the difference below from going negative.
                          if (!p.retry_at || *p.retry_at <= now) {
                            return StatusLine{"Wrong enrollment code", "bad"};
                          }
                          const auto secs =
                              std::chrono::duration_cast<std::chrono::seconds>(*p.retry_at - now)
                                  .count();
                          // Integer division rounds down, so 59 is added first to round up: 61
                          // seconds give 120 / 60 = 2 minutes, and 120 give 179 / 60 = 2.
                          const auto minutes = (secs + 59) / 60;
                          return StatusLine{
                              fmt::format("Wrong enrollment code. Too many tries: try again in "
                                          "{} minutes",
                                          minutes),
                              "bad"};
                        },
                        [](const AwaitingApproval&) {
                          return StatusLine{"Waiting for approval in the relay server's console",
                                            ""};
                        },
                        [](const Connected& p) {
                          // Both outcomes are "ok": with browser sharing off the relay is still
                          // connected, and presenters can use the app.
                          return p.sharing ? StatusLine{"Approved, connected: browser sharing is available", "ok"}
                             : StatusLine{"Approved, connected. Browser sharing is off at the "
                                          "relay server, so presenters use the app.",
                                          "ok"};
                        },
                        [](const Rejected&) {
                          return StatusLine{"Rejected by the relay server's administrator", "bad"};
                        },
                        [](const CodeChanged&) {
                          return StatusLine{
                              "The enrollment code changed: enter the new code and connect again",
                              "bad"};
                        },
                        [](const Removed&) {
                          return StatusLine{
                              "Removed by the relay server's administrator. Connect again to ask "
                              "to rejoin",
                              "bad"};
                        },
                    },
                    phase);
}

std::string dashboard(const DashboardView& v) {
  // The sections appear on the page in this order. frame inserts the body unchanged, so each
  // section has to escape its own values before they are joined here.
  std::string body =
      header(v) + notices(v) + video(v) + relay_section(v) + settings_form(v) + lower_sections(v);
  // The title is passed raw because frame escapes it; doing so here as well would show entities in
  // the browser's title bar.
  return frame("Mirravane: " + v.title, kConsoleCss, body);
}

}  // namespace admin::pages
