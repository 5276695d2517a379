/*
 * Runs the relay form and the audit download against a fixture with a temporary configuration, a
 * fake relay and settable policy values. The form tests post a body, then compare the redirect,
 * the relay settings loaded back from disk, the wake calls and the audit events. The download
 * tests check the headers, the order of records and which requests leave one.
 */
#include "admin/console/relay.hpp"

#include <gtest/gtest.h>

#include "admin/testing/console_fixture.hpp"
#include "json/json.hpp"

namespace admin::console {
namespace {

class RelayForm : public ::testing::Test, protected testing::ConsoleFixture {
 protected:
  // Takes the token separately so that a test can send a wrong or empty one; the overload below
  // uses the valid one.
  http::Response post(std::string fields, std::string token) {
    auto req = request("POST", "/admin/relay", "csrf=" + token + "&" + fields);
    return run(relay_form(ctx, req));
  }
  http::Response post(std::string fields) { return post(std::move(fields), csrf); }
  config::Relay stored() { return config::Config::load(dir.path()).value().config.relay; }
  std::string location(const http::Response& r) {
    return std::string(http::find_header(r.headers, "Location").value_or(""));
  }
  // Reduces each audit record to its event name, followed by the server when it has one, so tests
  // can compare whole histories without times or addresses.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto text = audit::AuditLog::read_all(dir.path()).value();
    for (std::size_t at = 0; at < text.size();) {
      auto eol = text.find('\n', at);
      auto v = json::parse(text.substr(at, eol - at)).value();
      std::string line = v.find("event")->text();
      if (auto* s = v.find("server")) {
        line += " " + s->text();
      }
      out.push_back(line);
      // A last line without a newline ends the loop here, as eol + 1 would wrap round to 0 and
      // start over.
      at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return out;
  }
};

TEST_F(RelayForm, ConnectStoresTheCleanedAddressAndWakes) {
  auto r = post("action=connect&server=+https%3A%2F%2Fgw.example%2F%2F%2F+&code=+abc+");
  EXPECT_EQ(location(r), "/admin/?m=relay");
  EXPECT_EQ(stored(), (config::Relay{"https://gw.example", "abc", true}));
  EXPECT_EQ(post("action=connect&server=https%3A%2F%2Fgw.example&code=").status, 303);
  EXPECT_EQ(stored().enroll_code, "abc");  // an empty code keeps the stored one
  // The second connect changes nothing in the file, yet it wakes the relay and is recorded again.
  EXPECT_EQ(relay.wakes(), (std::vector<bool>{true, true}));
  EXPECT_EQ(events(), (std::vector<std::string>{"admin_relay_connected https://gw.example",
                                                "admin_relay_connected https://gw.example"}));
}

TEST_F(RelayForm, RefusedAddressSavesNothing) {
  // A plain http address, an empty one and one with a path.
  for (const char* server : {"http%3A%2F%2Fgw.example", "", "https%3A%2F%2Fgw.example%2Fpath"}) {
    SCOPED_TRACE(server);
    auto r = post(std::string("action=connect&server=") + server);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("https://gateway.example.org"), std::string::npos);
  }
  EXPECT_EQ(stored(), config::Relay{});
  EXPECT_TRUE(relay.wakes().empty());
}

TEST_F(RelayForm, AnyOtherActionDisconnects) {
  config::Config c;
  c.relay = {"https://gw.example", "abc", true};
  ASSERT_TRUE(c.save(dir.path()));
  // The action is case-sensitive, so "Connect" disconnects. The server "x" would be refused on a
  // connect, but here it isn't read, and the stored address and code stay.
  for (const char* fields : {"action=disconnect", "action=Connect&server=x", "server=x"}) {
    SCOPED_TRACE(fields);
    EXPECT_EQ(location(post(fields)), "/admin/?m=relayoff");
    EXPECT_EQ(stored(), (config::Relay{"https://gw.example", "abc", false}));
  }
  EXPECT_EQ(relay.wakes(), (std::vector<bool>{false, false, false}));
}

TEST_F(RelayForm, ForcedValuesAreNeverWritten) {
  config::Config c;
  c.relay = {"https://own.example", "own", false};
  ASSERT_TRUE(c.save(dir.path()));
  forced.set("GatewayUrl", std::string("https://org.example"));
  forced.set("GatewayEnabled", false);
  // The invalid address passes because the forced one makes the form skip it. The code isn't
  // forced and is stored, while the enabled flag keeps its stored false. The audit record names
  // the stored address, not the forced one.
  auto r = post("action=connect&server=not+a+url&code=new");
  EXPECT_EQ(location(r), "/admin/?m=relay");
  EXPECT_EQ(stored(), (config::Relay{"https://own.example", "new", false}));
  EXPECT_EQ(events().back(), "admin_relay_connected https://own.example");
}

TEST_F(RelayForm, ForgetLeavesTheSettingsAndReportsFailure) {
  config::Config c;
  c.relay = {"https://gw.example", "abc", true};
  ASSERT_TRUE(c.save(dir.path()));
  EXPECT_EQ(location(post("action=forget")), "/admin/?m=relayforget");
  EXPECT_EQ(stored(), c.relay);
  EXPECT_EQ(events(), std::vector<std::string>{"admin_relay_forgot"});
  relay.fail_forget("key store busy");
  auto r = post("action=forget");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Forget: key store busy"), std::string::npos);
  // Still the one record from the first call: a failed forget isn't logged.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(RelayForm, WrongCsrfChangesNothing) {
  EXPECT_EQ(post("action=forget", csrf + "0").status, 403);
  EXPECT_EQ(post("action=connect&server=https%3A%2F%2Fgw.example", "").status, 403);
  EXPECT_EQ(relay.forgets(), 0);
  EXPECT_TRUE(relay.wakes().empty());
}

TEST(AuditFileName, ReplacesEachOtherCharacterOnce) {
  EXPECT_EQ(audit_file_name("Lab-Mac.local"), "mirravane-audit-Lab-Mac_local.jsonl");
  // The "ü" is two bytes but gives one "_". The literal is split because a hex escape takes in as
  // many hex digits as follow, and "d" is one.
  EXPECT_EQ(audit_file_name("Raum S\xc3\xbc"
                            "d"),
            "mirravane-audit-Raum_S_d.jsonl");
  EXPECT_EQ(audit_file_name(""), "mirravane-audit-.jsonl");
  EXPECT_EQ(audit_file_name("a\"b"), "mirravane-audit-a_b.jsonl");
}

class AuditDownload : public ::testing::Test, protected testing::ConsoleFixture {};

TEST_F(AuditDownload, EndsWithItsOwnRecord) {
  std::filesystem::create_directories(dir / "logs");
  // An older log file, whose record has to come before the new one in the download.
  base::testing::write_text(dir / "logs" / "audit.1.jsonl", "{\"event\":\"older\"}\n");
  host = "Lab-Mac.local";
  auto req = request("GET", "/admin/audit-log", {}, {});
  // An IPv4 address in its IPv6-mapped form, which the record has to show as plain IPv4.
  req.peer = "::ffff:192.0.2.9";
  auto r = run(audit_log(ctx, req));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::find_header(r.headers, "Content-Type"), "application/x-ndjson");
  EXPECT_EQ(http::find_header(r.headers, "Content-Disposition"),
            "attachment; filename=\"mirravane-audit-Lab-Mac_local.jsonl\"");
  ASSERT_TRUE(r.body.starts_with("{\"event\":\"older\"}\n"));
  // The search starts before the final newline, so it finds the one that ends the previous record;
  // the last record begins right after it.
  auto last = r.body.substr(r.body.rfind('\n', r.body.size() - 2) + 1);
  auto v = json::parse(std::string_view(last).substr(0, last.size() - 1)).value();
  EXPECT_EQ(v.find("event")->text(), "audit_log_downloaded");
  EXPECT_EQ(v.find("ip")->text(), "192.0.2.9");
}

TEST_F(AuditDownload, NeedsASessionAndHeadLeavesNoRecord) {
  auto out = request("GET", "/admin/audit-log", {}, {}, false);
  auto r = run(audit_log(ctx, out));
  EXPECT_EQ(r.status, 403);
  auto head = request("HEAD", "/admin/audit-log", {}, {});
  EXPECT_EQ(run(audit_log(ctx, head)).status, 200);
  // Neither request left a record: the first was turned away before the logging step, the second
  // was a HEAD.
  EXPECT_EQ(audit::AuditLog::read_all(dir.path()).value(), "");
}

}  // namespace
}  // namespace admin::console
