/*
 * Checks how a submitted settings form becomes a stored configuration, first by calling
 * parse_settings, unmanaged_form and controlled directly, then by sending POST requests to the
 * settings handler. Many tests start from form_of, which turns a Config into the fields a browser
 * would send, change a few of them, and look at the parsed result or at config.json read back from
 * disk. Values come from three places: the administrator's stored file, the forced policy and the
 * managed settings. The recurring rule is that a field controlled by policy or managed settings
 * keeps its stored value, whatever the form holds, while the rest of the form still saves.
 */
#include "admin/console/settings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <map>

#include "admin/testing/console_fixture.hpp"
#include "base/temp_dir.hpp"
#include "base/text.hpp"

namespace admin::console {
namespace {

using Fields = std::map<std::string, std::string>;

// Percent-encodes a key or value byte by byte, so that & and = inside a value can't be taken for
// separators: "Lab & Co" becomes Lab%20%26%20Co. A space is sent as %20 rather than +, and UTF-8
// text as one escape for each byte.
std::string encode(std::string_view text) {
  std::string out;
  // The unsigned type matters: std::isalnum has undefined behaviour for the negative values a
  // signed char gives for bytes from 0x80 up, and the hex escape must stay at two digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Joins the fields as key=value pairs. The empty check on out keeps an & from standing before the
// first pair, and the map's ordering gives the same body for the same fields.
std::string body(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += (out.empty() ? "" : "&") + encode(k) + "=" + encode(v);
  }
  return out;
}

// What the dashboard submits for `c` when nothing is controlled.
Fields form_of(const config::Config& c) {
  // Numbers go as decimal text and colours in lower case, as a browser's colour input submits
  // them. The keys must match those parse_settings reads, because the tests override fields by the
  // same names.
  Fields f{{"room_name", c.room_name},
           {"code_length", std::to_string(c.code_length)},
           {"code_rotation_secs", std::to_string(c.code_rotation_secs)},
           {"code_grace_secs", std::to_string(c.code_grace_secs)},
           {"port_control", std::to_string(c.ports.control)},
           {"port_admin", std::to_string(c.ports.admin)},
           {"port_media", std::to_string(c.ports.media)},
           {"port_http", std::to_string(c.ports.http)},
           {"port_https", std::to_string(c.ports.https)},
           {"pairing_secs", std::to_string(c.timeouts.pairing_secs)},
           {"heartbeat_secs", std::to_string(c.timeouts.heartbeat_secs)},
           {"not_sharing_secs", std::to_string(c.timeouts.not_sharing_secs)},
           {"hostname", c.hostname},
           {"text_color", base::ascii_lower(c.text_color.to_string())},
           {"background_color", base::ascii_lower(c.background_color.to_string())}};
  // A ticked checkbox is sent and an unticked one is left out altogether, so a flag gets a key
  // only when it is true. Sending "off" would turn it on, since the parser looks at presence
  // alone.
  if (c.address_hint) {
    f["address_hint"] = "on";
  }
  if (c.start_fullscreen) {
    f["start_fullscreen"] = "on";
  }
  if (c.fullscreen_during_session) {
    f["fullscreen_during_session"] = "on";
  }
  if (c.admin_localhost_only) {
    f["admin_localhost_only"] = "on";
  }
  return f;
}

// Copies the pairs, so one Fields map can serve both parse_settings, which takes an http::Form,
// and body, which builds the request text.
http::Form as_form(const Fields& f) { return http::Form(f.begin(), f.end()); }

TEST(ParseSettings, RefusesEachFieldWithItsMessage) {
  // The longest room name accepted; room64 + "y" makes 65 characters and is refused.
  const std::string room64(64, 'x');
  struct Case {
    Fields change;
    std::string message;  // empty: accepted
  };
  // Some limits depend on other fields: with an interval of 60 the grace time may be 0 to 60, so
  // 90 is refused with 60 in the message. With an interval of 20, itself under the minimum of 30,
  // the interval is reported and not the grace time. Surrounding spaces, the ideographic space
  // U+3000 included, are trimmed before the 64 characters are counted, while a tab or U+0085
  // inside the name is refused by the one-line rule.
  const Case cases[] = {
      {{{"code_length", "11"}}, "Digits must be a whole number from 4 to 10."},
      {{{"code_length", " 8 "}}, ""},
      {{{"code_length", "+8"}}, ""},
      {{{"code_length", "8.0"}}, "Digits must be a whole number from 4 to 10."},
      {{{"code_length", "-8"}}, "Digits must be a whole number from 4 to 10."},
      {{{"code_length", ""}}, "Digits must be a whole number from 4 to 10."},
      {{{"code_length", "++8"}}, "Digits must be a whole number from 4 to 10."},
      {{{"code_length", "99999999999999999999999"}}, "Digits must be a whole number from 4 to 10."},
      {{{"code_rotation_secs", "60"}, {"code_grace_secs", "90"}},
       "The old-code time must be a whole number from 0 to 60."},
      {{{"code_rotation_secs", "20"}, {"code_grace_secs", "90"}},
       "The code change interval must be a whole number from 30 to 3600."},
      {{{"port_control", "8000"},
        {"port_admin", "8000"},
        {"port_media", "8002"},
        {"port_http", "80"},
        {"port_https", "443"}},
       "The five ports must all be different."},
      {{{"port_control", "80"}}, "The control port must be a whole number from 1024 to 65535."},
      {{{"port_http", "80"}}, ""},
      {{{"port_https", "0"}},
       "The download page's HTTPS port must be a whole number from 1 to 65535."},
      {{{"heartbeat_secs", "5"}}, "The lost-connection time must be a whole number from 6 to 120."},
      {{{"room_name", room64}}, ""},
      {{{"room_name", "  " + room64 + "\u3000"}}, ""},
      {{{"room_name", room64 + "y"}}, "The room name must be at most 64 characters, on one line."},
      {{{"room_name", "a\tb"}}, "The room name must be at most 64 characters, on one line."},
      {{{"room_name", "a\u0085b"}}, "The room name must be at most 64 characters, on one line."},
      {{{"hostname", "https://room.example"}},
       "The server address must be a host name (like room12.example.org) or an IP address, "
       "without https:// or a port."},
      {{{"hostname", "room.example:8443"}},
       "The server address must be a host name (like room12.example.org) or an IP address, "
       "without https:// or a port."},
      {{{"hostname", " 192.0.2.10 "}}, ""},
      {{{"text_color", "#12345"}}, "\"#12345\" is not a colour like #RRGGBB"},
  };
  for (const auto& c : cases) {
    // Accepted cases have no message, so their trace shows the first changed value instead.
    SCOPED_TRACE(c.message.empty() ? c.change.begin()->second : c.message);
    // A fresh default form for each case keeps one case's change out of the next.
    Fields f = form_of(config::Config{});
    for (const auto& [k, v] : c.change) {
      f[k] = v;
    }
    auto parsed = parse_settings(as_form(f), config::Config{});
    if (c.message.empty()) {
      EXPECT_TRUE(parsed.has_value());
    } else {
      // ASSERT leaves the test at once, which is needed because error() must not be read from an
      // expected that holds a value.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind, Error::Kind::Invalid);
      EXPECT_EQ(parsed.error().text(), c.message);
    }
  }
}

// Separates three treatments of what the form leaves out. A missing colour keeps the stored value,
// a missing checkbox means off even though address_hint was stored as on, and settings with no
// form field, such as codecs and volume, are carried over from the stored configuration.
TEST(ParseSettings, TrimsAndSetsFlagsByPresenceOnly) {
  config::Config stored;
  stored.text_color = {1, 2, 3};
  stored.address_hint = true;
  stored.video_codecs = {config::VideoCodec::H264};
  stored.audio_volume = 40;
  Fields f = form_of(stored);
  f["room_name"] = "  Lab & Co ";
  f["hostname"] = " 192.0.2.10 ";
  f["code_length"] = " +8 ";
  f.erase("text_color");
  f.erase("address_hint");
  f["admin_localhost_only"] = "";  // present with any value is on
  // value() throws when the form is refused, so the test fails here before the comparisons run.
  auto c = parse_settings(as_form(f), stored).value();
  EXPECT_EQ(c.room_name, "Lab & Co");
  EXPECT_EQ(c.hostname, "192.0.2.10");
  EXPECT_EQ(c.code_length, 8u);
  EXPECT_EQ(c.text_color, (config::Color{1, 2, 3}));
  EXPECT_FALSE(c.address_hint);
  EXPECT_TRUE(c.admin_localhost_only);
  EXPECT_EQ(c.video_codecs, std::vector<config::VideoCodec>{config::VideoCodec::H264});
  EXPECT_EQ(c.audio_volume, 40);
}

// unmanaged_form puts the stored value in place of a controlled field, not the forced or managed
// one. Saving its result therefore can't copy a policy value such as "Forced" over the
// administrator's own setting.
TEST(UnmanagedForm, PutsBackControlledFieldsFromTheStoredSettings) {
  config::Config stored;
  stored.room_name = "Own";
  stored.text_color = {0xab, 0xcd, 0xef};
  stored.code_rotation_secs = 600;
  stored.start_fullscreen = true;
  stored.address_hint = false;
  stored.ports.admin = 9000;
  stored.admin_localhost_only = false;
  config::policy::Policy policy;
  policy.room_name = "Forced";
  policy.admin_port = 9100;
  policy.admin_localhost_only = true;
  config::managed::Managed managed;
  managed.text_color = config::Color{1, 1, 1};
  managed.code_rotation_secs = 60;
  managed.start_fullscreen = false;
  managed.address_hint = true;
  // The form tries to change some controlled fields and leaves out others, text_color and
  // start_fullscreen. The stored values must win in both situations.
  http::Form sent{{"room_name", "<script>"},
                  {"port_admin", "1"},
                  {"admin_localhost_only", "on"},
                  {"address_hint", "on"},
                  {"code_rotation_secs", "31"}};
  auto f = unmanaged_form(sent, policy, managed, stored);
  EXPECT_EQ(f["room_name"], "Own");
  // Absent from the sent form, yet written back as text: 0xab, 0xcd, 0xef gives #ABCDEF.
  EXPECT_EQ(f["text_color"], "#ABCDEF");
  EXPECT_EQ(f["code_rotation_secs"], "600");
  EXPECT_EQ(f["start_fullscreen"], "on");
  // A stored false is expressed by removing the key. The browser sent address_hint as on, and
  // leaving the key there would switch the flag on.
  EXPECT_FALSE(f.contains("address_hint"));
  EXPECT_EQ(f["port_admin"], "9000");
  EXPECT_FALSE(f.contains("admin_localhost_only"));
  EXPECT_FALSE(f.contains("background_color"));  // not managed: left as sent (absent)
}

// Values are put back without clamping, so ones the form would refuse survive: lengths 2 and 12
// against 4 to 10, intervals 5 and 5000 against 30 to 3600. In the last case the interval is
// unmanaged, so the sent 120 stays while the stored grace time of 700 comes back, although it is
// longer than the interval.
TEST(UnmanagedForm, PutsBackManagedCodeValuesExactlyAsStored) {
  struct Case {
    std::uint64_t length, rotation, grace;
    std::optional<std::string> sent_rotation;  // unmanaged interval as sent
    std::string want_length, want_rotation, want_grace;
  };
  const Case cases[] = {
      {12, 180, 30, std::nullopt, "12", "180", "30"},
      {2, 5, 30, std::nullopt, "2", "5", "30"},
      {6, 5000, 4000, std::nullopt, "6", "5000", "4000"},
      {6, 180, 700, std::string("120"), "6", "120", "700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " " << c.rotation << " " << c.grace);
    config::Config stored;
    stored.code_length = c.length;
    stored.code_rotation_secs = c.rotation;
    stored.code_grace_secs = c.grace;
    config::managed::Managed managed;
    managed.code_length = 8;
    managed.code_grace_secs = 10;
    http::Form sent;
    // An interval in the form is the administrator's to set. Without one it is managed as 60, and
    // that 60 must not show up in the result.
    if (c.sent_rotation) {
      sent["code_rotation_secs"] = *c.sent_rotation;
    } else {
      managed.code_rotation_secs = 60;
    }
    auto f = unmanaged_form(sent, {}, managed, stored);
    EXPECT_EQ(f["code_length"], c.want_length);
    EXPECT_EQ(f["code_rotation_secs"], c.want_rotation);
    EXPECT_EQ(f["code_grace_secs"], c.want_grace);
    // controlled has to name the same fields that were put back: the length and the grace time in
    // each case, plus the interval when it is managed, which gives 2 or 3.
    const auto kept = controlled({}, managed).fields;
    EXPECT_EQ(kept.size(), c.sent_rotation ? 2u : 3u);
  }
}

// Naming a field in Controlled lifts its range check but not the number parsing: 12 passes
// although the range is 4 to 10, while 12.0 is not a whole number and is still refused. Without
// the third argument the range applies again.
TEST(ParseSettings, TakesAnUncheckedFieldOutOfRangeButNotAsText) {
  http::Form f = as_form(form_of(config::Config{}));
  f["code_length"] = "12";
  const Controlled unchecked{.fields = {"code_length"}};
  EXPECT_EQ(parse_settings(f, {}, unchecked).value().code_length, 12u);
  EXPECT_EQ(parse_settings(f, {}).error().text(), "Digits must be a whole number from 4 to 10.");
  f["code_length"] = "12.0";
  EXPECT_EQ(parse_settings(f, {}, unchecked).error().text(),
            "Digits must be a whole number from 4 to 10.");
}

// Ports as the display uses them: a forced one at its forced value.
TEST(ParseSettings, PortsDifferOnlyWhereTheFormCanChangeOne) {
  // forced_ports follows the order control, admin, media, http, https, so the two 47900 entries
  // belong to the port_admin and port_media named in fields. An empty slot means the port in the
  // form is the one compared.
  const Controlled forced{.fields = {"port_admin", "port_media"},
                          .forced_ports = {std::nullopt, 47900, 47900, std::nullopt, std::nullopt}};
  struct Case {
    Fields change;
    bool refused;
  };
  // Two equal forced ports are let through, since no change in the form could part them. A port
  // the form can change is compared with the forced ones, so control or https at 47900 is refused.
  const Case cases[] = {
      // The stored admin and media ports clash, and so do their forced values.
      {{{"port_admin", "47802"}, {"port_media", "47802"}}, false},
      // Hidden behind the forced values, the stored ones are not in use.
      {{{"port_control", "47802"}}, false},
      {{{"port_control", "47900"}}, true},
      {{{"port_https", "47900"}}, true},
      {{{"port_http", "47800"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.begin()->first + "=" + c.change.begin()->second);
    Fields f = form_of(config::Config{});
    for (const auto& [k, v] : c.change) {
      f[k] = v;
    }
    auto parsed = parse_settings(as_form(f), config::Config{}, forced);
    if (c.refused) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text(), "The five ports must all be different.");
    } else {
      EXPECT_TRUE(parsed.has_value());
    }
  }
}

// Runs the handler against a real config.json: a test saves a starting configuration, posts a
// form, and compares the response with what stored() reads back. ctx, csrf, dir and forced are
// shared by the helpers and the tests, so forced values and ctx.reload_tls have to be set before
// the post they should affect.
class SettingsHandler : public ::testing::Test, protected testing::ConsoleFixture {
 protected:
  // Adds the token to a copy, so the caller's fields stay as they were and can be posted again.
  http::Response post(const Fields& f, std::string csrf_value) {
    Fields with = f;
    with["csrf"] = std::move(csrf_value);
    auto req = request("POST", "/admin/settings", body(with));
    return run(settings(ctx, req));
  }
  http::Response post(const Fields& f) { return post(f, csrf); }
  // Reads the file anew at each call, so a check sees what was written and not a value held in
  // memory. value() throws if loading fails.
  config::Config stored() { return config::Config::load(dir.path()).value().config; }
  // Gives an empty string when there is no Location header, so the comparison with the expected
  // address fails in the ordinary way.
  std::string location(const http::Response& r) {
    return std::string(http::find_header(r.headers, "Location").value_or(""));
  }
};

// The cases build on each other, since each form starts from the settings the previous one saved.
// When admin_localhost_only is turned on, port 9001 is already stored, so that restart redirect is
// due to the flag alone, and "Lab" is still the room name at the end.
TEST_F(SettingsHandler, RedirectsToSavedOrSavedRestart) {
  config::Config start;
  start.video_codecs = {config::VideoCodec::H264};
  start.audio_volume = 55;
  ASSERT_TRUE(start.save(dir.path()));
  struct Case {
    const char* field;
    const char* value;
    const char* where;
  };
  const Case cases[] = {
      {nullptr, nullptr, "/admin/?m=saved"},
      {"room_name", "Lab", "/admin/?m=saved"},
      {"pairing_secs", "60", "/admin/?m=saved"},
      {"port_admin", "9001", "/admin/?m=savedrestart"},
      {"admin_localhost_only", "on", "/admin/?m=savedrestart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Fields f = form_of(stored());
    // The first case has no field: posting an unchanged form still counts as saved.
    if (c.field) {
      f[c.field] = c.value;
    }
    auto r = post(f);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(location(r), c.where);
    // Codecs and volume have no form field, so the handler has to take them from the stored file.
    // Building the result from the form alone would reset them at each save.
    EXPECT_EQ(stored().video_codecs, start.video_codecs);
    EXPECT_EQ(stored().audio_volume, 55);
  }
  EXPECT_EQ(stored().room_name, "Lab");
}

TEST_F(SettingsHandler, WrongCsrfChangesNothing) {
  ASSERT_TRUE(config::Config{}.save(dir.path()));
  Fields f = form_of(config::Config{});
  f["room_name"] = "Changed";
  // An empty token, the right one with a character added, and one of the right length with other
  // content: comparing only a prefix or only the length would let one of them through.
  for (const std::string& bad : {std::string(), csrf + "x", std::string(csrf.size(), 'a')}) {
    auto r = post(f, bad);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Forbidden. Reload the admin page and try again.");
  }
  EXPECT_EQ(stored().room_name, "");
}

TEST_F(SettingsHandler, RefusedFieldShowsTheDashboardAndSavesNothing) {
  ASSERT_TRUE(config::Config{}.save(dir.path()));
  Fields f = form_of(config::Config{});
  // Valid by itself, but it must stay unsaved: the form is refused as a whole when one field is
  // out of range, here 11 digits against a maximum of 10.
  f["room_name"] = "New";
  f["code_length"] = "11";
  auto r = post(f);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("<div class=\"banner err\">Digits must be a whole number from 4 to "
                        "10.</div>"),
            std::string::npos);
  EXPECT_EQ(stored().room_name, "");
}

TEST_F(SettingsHandler, ControlledFieldsKeepTheStoredValues) {
  config::Config start;
  start.room_name = "Mine";
  start.start_fullscreen = true;
  start.code_rotation_secs = 600;
  ASSERT_TRUE(start.save(dir.path()));
  // Policy controls the room name, while the managed settings control the fullscreen flag and the
  // interval, so both sources are at work in one request.
  forced.set("RoomName", std::string("Org room"));
  config::managed::Managed managed;
  managed.start_fullscreen = false;
  managed.code_rotation_secs = 60;
  ASSERT_TRUE(managed.save(dir.path()));
  Fields f = form_of(start);
  f["room_name"] = "<b>browser</b>";
  f.erase("start_fullscreen");    // a disabled box is not sent
  f.erase("code_rotation_secs");  // nor a managed value when read-only is bypassed
  f["code_grace_secs"] = "90";    // within the stored 600, not the managed 60
  auto r = post(f);
  EXPECT_EQ(location(r), "/admin/?m=saved");
  auto now = stored();
  // Neither the policy's "Org room" nor the browser's text may reach the file.
  EXPECT_EQ(now.room_name, "Mine");
  // A box missing from the form would normally mean off. The stored true wins because the flag is
  // managed.
  EXPECT_TRUE(now.start_fullscreen);
  EXPECT_EQ(now.code_rotation_secs, 600u);
  EXPECT_EQ(now.code_grace_secs, 90u);
}

TEST_F(SettingsHandler, SavesWhenAManagedCodeValueWasHandEditedOutOfRange) {
  // Written as raw text with values past the form's limits: 12 digits against 10, and an interval
  // of 7200 against 3600. Loading has to take them as they are, since the checks at the end expect
  // the same numbers back.
  base::testing::write_text(dir / "config.json",
                            R"({"code_length": 12, "code_rotation_secs": 7200,
                                "code_grace_secs": 5000, "room_name": "Old"})");
  config::managed::Managed managed;
  managed.code_length = 8;
  managed.code_rotation_secs = 60;
  managed.code_grace_secs = 10;
  ASSERT_TRUE(managed.save(dir.path()));
  // The form still carries the default interval and grace time. Both are managed, so they are
  // dropped in favour of the stored 7200 and 5000.
  Fields f = form_of(config::Config{});
  f.erase("code_length");  // a disabled select is not sent
  f["room_name"] = "New";
  auto r = post(f);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(location(r), "/admin/?m=saved");
  auto now = stored();
  EXPECT_EQ(now.room_name, "New");
  EXPECT_EQ(now.code_length, 12u);
  EXPECT_EQ(now.code_rotation_secs, 7200u);
  EXPECT_EQ(now.code_grace_secs, 5000u);
}

// Only the interval is managed: the hand-edited interval stays in the file,
// and the administrator's grace time is held to it.
TEST_F(SettingsHandler, KeepsAManagedIntervalExactlyAsStored) {
  struct Case {
    std::uint64_t interval;
    const char* grace;
    const char* refusal;  // none: saved
  };
  // The grace time is limited by the stored interval and not by the managed 60: 5000 is accepted
  // under 7200, while 30 is refused under 20 although it is below 60. Both intervals lie outside
  // the form's own 30 to 3600.
  const Case cases[] = {
      {20, "20", nullptr},
      {7200, "5000", nullptr},
      {20, "30", "The old-code time must be a whole number from 0 to 20."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    // Doubled braces are fmt's escape for literal ones; the single pair takes the interval.
    const std::string file = fmt::format(
        R"({{"code_rotation_secs": {}, "code_grace_secs": 5, "room_name": "Old"}})", c.interval);
    base::testing::write_text(dir / "config.json", file);
    config::managed::Managed managed;
    managed.code_rotation_secs = 60;
    ASSERT_TRUE(managed.save(dir.path()));
    Fields f = form_of(config::Config{});
    f.erase("code_rotation_secs");  // read-only, shown as the managed 60
    f["code_grace_secs"] = c.grace;
    f["room_name"] = "New";
    auto r = post(f);
    if (c.refusal) {
      EXPECT_EQ(r.status, 400);
      EXPECT_NE(r.body.find(c.refusal), std::string::npos);
      // Compares the raw text, so even a rewrite of the same values in another layout would be
      // noticed.
      EXPECT_EQ(base::testing::read_text(dir / "config.json"), file);
      // The checks below are for a form that was saved, so a refused case ends here.
      continue;
    }
    EXPECT_EQ(location(r), "/admin/?m=saved");
    auto now = stored();
    EXPECT_EQ(now.room_name, "New");
    EXPECT_EQ(now.code_rotation_secs, c.interval);
    EXPECT_EQ(now.code_grace_secs, std::stoull(c.grace));
    // A save that changes nothing leaves the interval where it was.
    EXPECT_EQ(location(post(form_of(now))), "/admin/?m=saved");
    // Unlike the first form, the second one does send the interval, 20 or 7200. Both are outside
    // 30 to 3600 and still go through because the field is managed.
    EXPECT_EQ(stored().code_rotation_secs, c.interval);
  }
}

// The line of config.json that holds `key`.
std::string line_with(const std::string& text, std::string_view key) {
  // The quotes are part of the search, so "http" doesn't match "https". It also relies on exactly
  // one space after the colon.
  const auto at = text.find(fmt::format("\"{}\": ", key));
  if (at == std::string::npos) {
    return {};
  }
  // When the key is on the first line, rfind gives npos and adding 1 wraps to 0, the start of the
  // text. On a last line without a newline the count comes out huge, and substr stops at the end
  // of the text.
  const auto begin = text.rfind('\n', at) + 1;
  return text.substr(begin, text.find('\n', at) - begin);
}

// A controlled value is the administrator's stored one, put back as it is;
// out of the form's rules, it must not keep the other fields from saving.
TEST_F(SettingsHandler, AControlledValueNeverBlocksSaving) {
  const std::string long_room(65, 'r');
  struct Case {
    const char* name;
    // A function pointer takes only lambdas without captures, so the long name is passed in as an
    // argument.
    void (*store)(config::Config&, const std::string& long_room);
    std::map<std::string, config::policy::Forced, std::less<>> forced;
    std::optional<std::string> managed_room;
    Fields shown;     // what the read-only field shows and the browser sends
    const char* key;  // the controlled value's key in config.json
  };
  // Each case stores something the form would refuse, or change by trimming, and controls the
  // field that holds it. The browser sends back the valid value shown in the read-only field, so
  // what is sent differs from what is stored.
  const Case cases[] = {
      {"forced room name over 64 characters",
       [](config::Config& c, const std::string& room) { c.room_name = room; },
       {{"RoomName", std::string("Org room")}},
       std::nullopt,
       {{"room_name", "Org room"}},
       "room_name"},
      {"managed room name over 64 characters",
       [](config::Config& c, const std::string& room) { c.room_name = room; },
       {},
       "Gateway room",
       {{"room_name", "Gateway room"}},
       "room_name"},
      {"forced room name on two lines",
       [](config::Config& c, const std::string&) { c.room_name = "Lab\nB"; },
       {{"RoomName", std::string("Org room")}},
       std::nullopt,
       {{"room_name", "Org room"}},
       "room_name"},
      {"managed room name on two lines",
       [](config::Config& c, const std::string&) { c.room_name = "Lab\nB"; },
       {},
       "Gateway room",
       {{"room_name", "Gateway room"}},
       "room_name"},
      {"forced room name with spaces around",
       [](config::Config& c, const std::string&) { c.room_name = "  Lab  "; },
       {{"RoomName", std::string("Org room")}},
       std::nullopt,
       {{"room_name", "Org room"}},
       "room_name"},
      {"forced HTTP port 0",
       [](config::Config& c, const std::string&) { c.ports.http = 0; },
       {{"HttpPort", std::int64_t{8080}}},
       std::nullopt,
       {{"port_http", "8080"}},
       "http"},
      {"forced control port 80",
       [](config::Config& c, const std::string&) { c.ports.control = 80; },
       {{"ControlPort", std::int64_t{47900}}},
       std::nullopt,
       {{"port_control", "47900"}},
       "control"},
      {"forced admin port equal to the media port",
       [](config::Config& c, const std::string&) { c.ports.admin = c.ports.media; },
       {{"AdminPort", std::int64_t{47900}}},
       std::nullopt,
       {{"port_admin", "47900"}},
       "admin"},
      {"forced admin and media ports equal",
       [](config::Config& c, const std::string&) { c.ports.admin = c.ports.media; },
       {{"AdminPort", std::int64_t{47900}}, {"MediaPort", std::int64_t{47900}}},
       std::nullopt,
       {{"port_admin", "47900"}, {"port_media", "47900"}},
       "admin"},
      {"forced server address https://x:1",
       [](config::Config& c, const std::string&) { c.hostname = "https://x:1"; },
       {{"ServerAddress", std::string("room.example")}},
       std::nullopt,
       {{"hostname", "room.example"}},
       "hostname"},
      {"forced server address with spaces around",
       [](config::Config& c, const std::string&) { c.hostname = " room.example "; },
       {{"ServerAddress", std::string("room.example")}},
       std::nullopt,
       {{"hostname", "room.example"}},
       "hostname"},
  };
  // Counts certificate renewals. The last two cases send room.example while a different text is
  // stored, so a handler that compared the sent address with the stored one would renew without
  // need.
  int renewals = 0;
  ctx.reload_tls = [&](const config::Config&) -> std::expected<void, Error> {
    ++renewals;
    return {};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config start;
    c.store(start, long_room);
    ASSERT_TRUE(start.save(dir.path()));
    // Kept as text, so spaces and an escaped line break inside the value count in the comparison
    // after the post.
    const std::string before = line_with(base::testing::read_text(dir / "config.json"), c.key);
    // A key that isn't found gives an empty string both before and after, and the later comparison
    // would then pass without checking anything.
    ASSERT_FALSE(before.empty());
    // Replaces the whole source, so values forced by the previous case are gone. The managed file
    // is likewise saved again for each case, without a room name when managed_room is empty.
    forced = config::testing::MapSource(c.forced);
    config::managed::Managed managed;
    managed.room_name = c.managed_room;
    ASSERT_TRUE(managed.save(dir.path()));
    Fields f = form_of(start);
    for (const auto& [k, v] : c.shown) {
      f[k] = v;
    }
    // An ordinary change beside the controlled field. Reading 60 back shows that the save took
    // place and wasn't skipped.
    f["pairing_secs"] = "60";
    auto r = post(f);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(location(r), "/admin/?m=saved");
    const auto now = stored();
    EXPECT_EQ(now.timeouts.pairing_secs, 60u);
    EXPECT_EQ(line_with(base::testing::read_text(dir / "config.json"), c.key), before);
    EXPECT_EQ(now.room_name, start.room_name);
    EXPECT_EQ(now.hostname, start.hostname);
    // Compares the whole set of ports, as the case that forces both admin and media controls two
    // values while key names just one.
    EXPECT_EQ(now.ports, start.ports);
  }
  EXPECT_EQ(renewals, 0);
}

TEST_F(SettingsHandler, ABodyOverTheLimitIsTooLargeBeforeTheSessionIsLookedAt) {
  ASSERT_TRUE(config::Config{}.save(dir.path()));
  // Signed in or not, the answer is 413. If the session were looked at first, the signed-out
  // request would be turned away for that reason instead.
  for (bool signed_in : {true, false}) {
    SCOPED_TRACE(signed_in);
    auto req =
        request("POST", "/admin/settings", {}, "application/x-www-form-urlencoded", signed_in);
    // Setting the flag is enough to act out an oversized upload; the body itself is empty.
    req.body_too_large = true;
    auto r = run(settings(ctx, req));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  }
  EXPECT_EQ(stored().room_name, "");
}

TEST_F(SettingsHandler, KeepsADamagedFileBeforeReplacingIt) {
  const std::string damaged = "{\"room_name\": \"Lab\", oops";
  base::testing::write_text(dir / "config.json", damaged);
  auto r = post(form_of(config::Config{}));
  EXPECT_EQ(location(r), "/admin/?m=saved");
  EXPECT_EQ(base::testing::read_text(dir / "config.json.bad"), damaged);
  // The new config.json must load without a warning, which shows that the damaged text was
  // replaced and not just copied aside.
  EXPECT_FALSE(config::Config::load(dir.path())->warning.has_value());
}

TEST_F(SettingsHandler, ChangedAddressRenewsTheCertificate) {
  ASSERT_TRUE(config::Config{}.save(dir.path()));
  std::vector<std::string> renewed;
  // Captured by reference, so setting it to true later changes what the installed callback
  // returns.
  bool fail = false;
  ctx.reload_tls = [&](const config::Config& c) -> std::expected<void, Error> {
    renewed.push_back(c.hostname);
    if (fail) {
      return std::unexpected(Error{Error::Kind::Certificate, "no key"});
    }
    return {};
  };
  Fields f = form_of(config::Config{});
  EXPECT_EQ(location(post(f)), "/admin/?m=saved");
  // Saving with the address unchanged must not call the callback.
  EXPECT_TRUE(renewed.empty());
  f["hostname"] = " room.example ";
  EXPECT_EQ(location(post(f)), "/admin/?m=saved");
  // The callback gets the trimmed address, and exactly one call has been made after two saves.
  EXPECT_EQ(renewed, std::vector<std::string>{"room.example"});
  fail = true;
  f["hostname"] = "other.example";
  auto r = post(f);
  EXPECT_EQ(r.status, 500);
  // The &#39; is the apostrophe of "couldn't", escaped because the message is shown inside HTML.
  EXPECT_NE(r.body.find("Settings saved, but the certificate couldn&#39;t be updated: no key"),
            std::string::npos);
  // A failed renewal doesn't undo the save: the new address stays in the file even though the
  // answer was 500.
  EXPECT_EQ(stored().hostname, "other.example");
}

}  // namespace
}  // namespace admin::console
