// The dashboard's settings form and the sections below it.
#include "admin/pages/dashboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "admin/console/settings.hpp"
#include "admin/pages/html.hpp"
#include "base/text.hpp"

namespace admin::pages {

namespace {

// Needed inside each form rather than once per page, because a browser submits only the fields of
// the form that was sent. The token is quoted and escaped, so its characters can't end the
// attribute early.
std::string csrf_input(const DashboardView& v) {
  return "<input type=hidden name=csrf value=\"" + esc(v.csrf) + "\">";
}

// Gives the text or nothing, so an optional attribute can fill a {} without a branch at the call.
// Attribute texts begin with a space because they follow a value directly: 60 and " readonly" give
// value=60 readonly. The result only views the text, which has to outlive it; callers here pass
// literals and constants.
std::string_view attr(bool on, std::string_view text) { return on ? text : std::string_view{}; }

std::string_view gateway(bool managed) { return managed ? kGatewayMarker : std::string_view{}; }

// A colour input keeps its value in lowercase, so the hex letters are lowered to match what the
// browser would hold.
std::string lower_colour(const config::Color& c) { return base::ascii_lower(c.to_string()); }

std::string room_and_appearance(const DashboardView& v) {
  const bool forced = v.policy.room_name.has_value();
  const bool managed = v.managed.room_name.has_value();
  // Policy is tested before the gateway, so a room name set by both shows only the organization's
  // marker. The hint about a blank name appears only when the field can be edited.
  std::string_view marker = forced    ? kOrgMarker
                            : managed ? kGatewayMarker
                                      : "<span class=hint>(blank: the computer name)</span>";
  const bool tc = v.managed.text_color.has_value();
  const bool bc = v.managed.background_color.has_value();
  // Arguments fill the {} strictly in order, so a new placeholder needs its argument at the same
  // position. The name is locked with readonly but the colours with disabled, because readonly has
  // no effect on colour inputs. On submit the two differ: a readonly field is still sent, a
  // disabled one isn't.
  return fmt::format(
      "<form method=post action=/admin/settings>{}<section><h2>Room</h2><label for=room>Room name "
      "{}</label><input type=text id=room name=room_name maxlength=64 value=\"{}\"{}><h2 "
      "class=gap>Appearance</h2><div class=row><div><label for=tc>Text colour {}</label><input "
      "type=color id=tc name=text_color value=\"{}\"{}></div><div><label for=bc>Background colour "
      "<span class=hint>(when there's no image)</span> {}</label><input type=color id=bc "
      "name=background_color value=\"{}\"{}></div></div>",
      csrf_input(v), marker, esc(v.settings.room_name), attr(forced || managed, " readonly"),
      gateway(tc), lower_colour(v.settings.text_color), attr(tc, " disabled"), gateway(bc),
      lower_colour(v.settings.background_color), attr(bc, " disabled"));
}

std::string pairing_code(const DashboardView& v) {
  const bool len = v.managed.code_length.has_value();
  std::string out = fmt::format(
      "</section><section><h2>Pairing code</h2><div class=row><div><label for=len>Digits "
      "{}</label><select id=len name=code_length{}>",
      gateway(len), attr(len, " disabled"));
  // A stored length outside the choices selects the one the display uses (it
  // clamps), so an unrelated save doesn't turn it into the browser's first option.
  const std::uint64_t shown = std::clamp<std::uint64_t>(v.settings.code_length, 4, 10);
  // The clamp keeps shown inside this range, so exactly one option is selected: a stored 2 selects
  // 4, a stored 12 selects 10. Options have no value attribute, so the browser submits their text,
  // the bare number.
  for (std::uint64_t n = 4; n <= 10; ++n) {
    out += fmt::format("<option{}>{}</option>", attr(shown == n, " selected"), n);
  }
  const bool rot = v.managed.code_rotation_secs.has_value();
  const bool gr = v.managed.code_grace_secs.has_value();
  // Unlike the length, these numbers are printed as stored, even outside min and max, which only
  // instruct the browser.
  out += fmt::format(
      "</select></div><div><label for=rot>Changes every <span class=hint>(seconds)</span> "
      "{}</label><input type=number id=rot name=code_rotation_secs min=30 max=3600 "
      "value={}{}></div><div><label for=gr>Old code still works for <span "
      "class=hint>(seconds)</span> {}</label><input type=number id=gr name=code_grace_secs min=0 "
      "max=3600 value={}{}></div></div></section>",
      gateway(rot), v.settings.code_rotation_secs, attr(rot, " readonly"), gateway(gr),
      v.settings.code_grace_secs, attr(gr, " readonly"));
  return out;
}

std::string display_and_sessions(const DashboardView& v) {
  const auto& m = v.managed;
  const auto& s = v.settings;
  // The views become strings first because string views can't be joined with +; both true gives "
  // checked disabled". A browser sends neither a disabled box nor an unticked one, so the posted
  // fields alone don't tell the two apart.
  auto box = [](bool on, bool managed) {
    return std::string(attr(on, " checked")) + std::string(attr(managed, " disabled"));
  };
  return fmt::format(
      "<section><h2>Display</h2><label class=check><input type=checkbox name=start_fullscreen{}> "
      "Always start fullscreen <span class=hint>(when the server starts; otherwise it starts the "
      "way it was left)</span> {}</label><label class=check><input type=checkbox "
      "name=fullscreen_during_session{}> Go fullscreen while someone is presenting "
      "{}</label><label class=check><input type=checkbox name=address_hint{}> Show \u201cOpen "
      "this address in a browser\u2026\u201d under the address on the idle screen "
      "{}</label></section><section><h2>Presenter sessions</h2><div class=row><div><label "
      "for=tp>Pairing time limit <span class=hint>(seconds)</span></label><input type=number "
      "id=tp name=pairing_secs min=10 max=300 value={}></div><div><label for=th>End if the "
      "presenter is unreachable for <span class=hint>(seconds)</span></label><input type=number "
      "id=th name=heartbeat_secs min=6 max=120 value={}></div><div><label for=tn>End if "
      "connected but not sharing for <span class=hint>(seconds)</span></label><input "
      "type=number id=tn name=not_sharing_secs min=30 max=3600 value={}></div></div></section>",
      box(s.start_fullscreen, m.start_fullscreen.has_value()),
      gateway(m.start_fullscreen.has_value()),
      box(s.fullscreen_during_session, m.fullscreen_during_session.has_value()),
      gateway(m.fullscreen_during_session.has_value()),
      box(s.address_hint, m.address_hint.has_value()), gateway(m.address_hint.has_value()),
      s.timeouts.pairing_secs, s.timeouts.heartbeat_secs, s.timeouts.not_sharing_secs);
}

// The marker and the lock both follow forced, and readonly, unlike disabled, keeps the number in
// the submitted form. The id, label and name go in unescaped, so pass only fixed text, and keep
// the id unique because the label points to it.
std::string port_field(std::string_view id, std::string_view label, std::string_view name, int min,
                       std::uint16_t port, bool forced) {
  return fmt::format(
      "<div><label for={}>{} {}</label><input type=number id={} name={} min={} max=65535 "
      "value={}{}></div>",
      id, label, attr(forced, kOrgMarker), id, name, min, port, attr(forced, " readonly"));
}

// Ends with the submit button and the closing form tag, so a field placed after it wouldn't be
// submitted with the rest. Locks here come from v.policy, hence the organization's marker and not
// the gateway's.
std::string network(const DashboardView& v) {
  const auto& p = v.policy;
  const auto& ports = v.settings.ports;
  const bool host_forced = p.server_address.has_value();
  std::string hint = fmt::format(
      "<span class=hint>(a host name like {}, or an IP address; blank: detect the computer name "
      "and IP addresses automatically)</span>",
      console::kExampleHost);
  std::string out = fmt::format(
      "<section><h2>Network</h2><label for=host>Server address {}</label><input type=text "
      "id=host name=hostname maxlength=253 spellcheck=false autocapitalize=off "
      "placeholder=\"Detect automatically\" value=\"{}\"{}><p class=hint>Shown on the room "
      "display instead of the detected name and addresses. The ports and the setting below take "
      "effect after the server restarts.</p><div class=row>",
      host_forced ? std::string(kOrgMarker) : hint, esc(v.settings.hostname),
      attr(host_forced, " readonly"));
  out += port_field("pc", "Control port", "port_control", 1024, ports.control,
                    p.control_port.has_value());
  out += port_field("pa", "Admin port", "port_admin", 1024, ports.admin, p.admin_port.has_value());
  out += port_field("pm", "Media port (UDP)", "port_media", 1024, ports.media,
                    p.media_port.has_value());
  out += "</div><div class=row>";
  // These two ports may go down to 1, where the three above start at 1024, so the usual web ports
  // 80 and 443 can be entered.
  out += port_field("ph", "Download page port (HTTP)", "port_http", 1, ports.http,
                    p.http_port.has_value());
  out += port_field("phs", "Download page port (HTTPS)", "port_https", 1, ports.https,
                    p.https_port.has_value());
  const bool lh = p.admin_localhost_only.has_value();
  out += fmt::format(
      "</div><label class=check><input type=checkbox name=admin_localhost_only{}{}> Only allow "
      "this admin page from the server computer itself {}</label></section><button>Save "
      "settings</button></form>",
      attr(v.settings.admin_localhost_only, " checked"), attr(lh, " disabled"),
      attr(lh, kOrgMarker));
  return out;
}

// Three independent flags: managed_background adds the note, background_shown picks the image or
// the text, and own_background offers removal. An uploaded image can therefore be removed while
// the gateway's is on show.
std::string background(const DashboardView& v) {
  std::string out = "<section class=gap><h2>Background image</h2>";
  if (v.managed_background) {
    out +=
        "<p class=hint>The gateway sets this room's background (shown below). An image uploaded "
        "here is used again when it stops.</p>";
  }
  out += v.background_shown ? "<img class=bg src=/admin/background alt=\"Current background\">"
                            : "<p class=hint>None: the background colour is used.</p>";
  // File contents are sent only with multipart/form-data; the default encoding would post just the
  // file's name. Fields travel in page order, so the token comes before the image bytes.
  out += "<form method=post action=/admin/background enctype=multipart/form-data>" + csrf_input(v) +
         "<label for=img>Upload a PNG or JPEG <span class=hint>(up to 10 MB)</span></label><input "
         "type=file id=img name=image accept=\"image/png,image/jpeg\" "
         "required><button>Upload</button></form>";
  if (v.own_background) {
    out += "<form method=post action=/admin/background/remove>" + csrf_input(v) +
           "<button class=plain>Remove image</button></form>";
  }
  return out + "</section>";
}

// Three states: a certificate in use, one present but unusable, and none. missing_name matters
// only in the first, since the self-signed certificate is served in the others.
std::string certificate(const DashboardView& v) {
  std::string out = "<section><h2>HTTPS certificate</h2>";
  if (v.cert.present && !v.cert.error) {
    out += "<p class=\"status ok\">Using your certificate.</p>";
    if (v.cert.missing_name) {
      out += "<p class=\"banner warn\">It doesn't include the server address " +
             esc(base::trim(v.settings.hostname)) +
             "; browsers using that address will show a warning.</p>";
    }
  } else if (v.cert.present) {
    // Reached only when the first test failed with a certificate present, so error holds a value
    // and can be dereferenced.
    out += "<p class=\"status bad\">Your certificate can't be used (" + esc(*v.cert.error) +
           "), so the self-signed one is in use.</p>";
  } else {
    out +=
        "<p>Using a self-signed certificate made by Mirravane. Browsers warn about it until it's "
        "trusted; upload your own certificate to avoid that.</p>";
  }
  out += "<form method=post action=/admin/certificate enctype=multipart/form-data>" +
         csrf_input(v) +
         "<div class=row><div><label for=crt>Certificate <span class=hint>(PEM, with any "
         "intermediate certificates after it)</span></label><input type=file id=crt name=cert "
         "accept=\".pem,.crt,.cer\" required></div><div><label for=key>Private key <span "
         "class=hint>(PEM, not password-protected)</span></label><input type=file id=key name=key "
         "accept=\".pem,.key\" required></div></div><p class=hint>Each file up to 64 KB. A new "
         "certificate is used straight away.</p><button>Upload certificate</button></form>";
  // Offered for an unusable certificate too, so it can be taken away without uploading another.
  if (v.cert.present) {
    out += "<form method=post action=/admin/certificate/remove>" + csrf_input(v) +
           "<button class=plain>Remove certificate (use self-signed)</button></form>";
  }
  return out + "</section>";
}

}  // namespace

// The tags pair up only in this order, because the parts share one form and the first two share a
// section.
std::string settings_form(const DashboardView& v) {
  return room_and_appearance(v) + pairing_code(v) + display_and_sessions(v) + network(v);
}

// Belongs after settings_form, not inside it: HTML forms can't be nested, and each form here posts
// to its own address. The audit log is a plain link because fetching it is a GET.
std::string lower_sections(const DashboardView& v) {
  return background(v) + certificate(v) +
         "<section><h2>Admin password</h2><form method=post action=/admin/password>" +
         csrf_input(v) +
         "<label for=cur>Current password</label><input type=password id=cur name=current "
         "autocomplete=current-password required><div class=row><div><label for=np>New "
         "password</label><input type=password id=np name=password autocomplete=new-password "
         "required></div><div><label for=np2>New password again</label><input type=password "
         "id=np2 name=confirm autocomplete=new-password required></div></div><button>Change "
         "password</button></form></section><section><h2>Audit log</h2><p>Every presenter "
         "connection and admin sign-in, one JSON object per line, oldest first.</p><p><a "
         "href=/admin/audit-log download>Download audit log</a></p></section>";
}

}  // namespace admin::pages
