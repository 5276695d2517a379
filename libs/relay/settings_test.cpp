/*
 * Pins down how relay settings are merged and loaded, how the identity file is written and read
 * back, and how server addresses are checked and split. The table tests trace each row, so a
 * failure shows which one broke. Tests that touch files make their own TempDir and share no state.
 */
#include "relay/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/temp_dir.hpp"
#include "config/policy.hpp"
#include "config/testing/map_source.hpp"
#include "relay/connection.hpp"

namespace relay {
namespace {

using base::testing::read_text;
using base::testing::TempDir;
using base::testing::write_text;

TEST(RelaySettings, MergeTrimsThenDropsTrailingSlashesAndLetsPolicyWin) {
  struct Case {
    config::Relay relay;
    config::policy::Policy policy;
    std::string server;
    std::string code;
    bool enabled;
  };
  config::policy::Policy url;
  url.gateway_url = " https://forced.example/ ";
  // Copied before the flag is set, so url still has none: url turns a disabled relay on, while
  // url_off turns an enabled one off despite its URL.
  config::policy::Policy url_off = url;
  url_off.gateway_enabled = false;
  config::policy::Policy code;
  // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks.
  code.gateway_enroll_code = "\u3000F-1 ";
  // In the second row only the last slash goes: what is left ends in a space, which stops the loop
  // and is not trimmed again.
  const std::vector<Case> cases = {
      {{" https://g.example// ", " 12 34 ", true}, {}, "https://g.example", "12 34", true},
      {{"https://g.example/ /", "", false}, {}, "https://g.example/ ", "", false},
      {{"https://a", "x", false}, url, "https://forced.example", "x", true},
      {{"https://a", "x", true}, url_off, "https://forced.example", "x", false},
      {{"https://a", "x", true}, code, "https://a", "F-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const Settings s = Settings::merge(c.relay, c.policy);
    EXPECT_EQ(s.server, c.server);
    EXPECT_EQ(s.enroll_code, c.code);
    EXPECT_EQ(s.enabled, c.enabled);
  }
}

TEST(RelaySettings, LoadFallsBackToDefaultsOnADamagedConfig) {
  TempDir dir;
  write_text(dir.path() / "config.json", "{not json");
  // An empty source forces nothing and keeps load from reading the platform's policy, which would
  // make the result depend on the machine.
  config::testing::MapSource none;
  const Settings s = Settings::load(dir.path(), &none);
  EXPECT_EQ(s.server, "");
  EXPECT_FALSE(s.enabled);
}

TEST(RelayIdentity, SavesFiveLinesOwnerOnlyAndLoadsOnlyForItsServer) {
  TempDir dir;
  const Identity id{"https://g.example:8443", "room-1", "https://pub.example"};
  ASSERT_TRUE(save_identity(dir.path(), id));
  const auto path = dir.path() / "relay.json";
  EXPECT_EQ(read_text(path),
            "{\n  \"server\": \"https://g.example:8443\",\n  \"room_id\": \"room-1\",\n"
            "  \"public_url\": \"https://pub.example\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "relay.json.tmp"));
  EXPECT_EQ(load_identity(dir.path(), "https://g.example:8443"), id);
  // Servers are compared as plain text, so a trailing slash or a capital letter in the host makes
  // a different server.
  EXPECT_EQ(load_identity(dir.path(), "https://g.example:8443/"), std::nullopt);
  EXPECT_EQ(load_identity(dir.path(), "https://G.example:8443"), std::nullopt);
  drop_identity(dir.path());
  // The second call finds no file and must still return quietly.
  drop_identity(dir.path());
  EXPECT_EQ(load_identity(dir.path(), "https://g.example:8443"), std::nullopt);
}

TEST(RelayIdentity, LoadRefusesWhatIsNotExactlyOneIdentity) {
  // Extra keys and any field order are accepted; a missing, null or repeated field, trailing text
  // or a non-object root refuses the whole file. The objects all carry server "s", so a refusal
  // comes from the shape, not from a server mismatch.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"server":"s","room_id":"r","public_url":"p","extra":[1]})", true},
      {R"( {"public_url":"p","room_id":"r","server":"s"} )", true},
      {R"({"server":"s","room_id":"r"})", false},
      {R"({"server":"s","room_id":"r","public_url":null})", false},
      {R"({"server":"s","room_id":"r","room_id":"r","public_url":"p"})", false},
      {R"({"server":"s","room_id":"r","public_url":"p"} x)", false},
      {"[]", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_text(dir.path() / "relay.json", text);
    EXPECT_EQ(load_identity(dir.path(), "s").has_value(), ok);
  }
}

TEST(RelayIdentity, SaveReportsThePathAndDoesNotFollowALinkInPlaceOfItsTemporaryFile) {
  TempDir dir;
  const auto missing = dir.path() / "nope";
  // The folder is absent and save does not create it. The message must name relay.json, not the
  // temporary file.
  auto r = save_identity(missing, Identity{"s", "r", "p"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (missing / "relay.json").string() + ": No such file or directory");

  write_text(dir.path() / "victim", "keep");
  // The link sits where the temporary file goes; writing through it would overwrite "keep".
  std::filesystem::create_symlink(dir.path() / "victim", dir.path() / "relay.json.tmp");
  ASSERT_TRUE(save_identity(dir.path(), Identity{"s", "r", "p"}));
  EXPECT_EQ(read_text(dir.path() / "victim"), "keep");
}

TEST(RelayAddress, CheckServerTable) {
  const std::string scheme =
      "The relay server must be an https:// address, like https://gateway.example.org.";
  const std::string address =
      "Enter just the relay server's address, like https://gateway.example.org.";
  struct Case {
    std::string server;
    bool allow_http;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"https://g.example", false, std::nullopt},
      {"https://[::1]:8443", false, std::nullopt},
      {"https://gé.example", false, std::nullopt},
      {"https://", false, address},
      {"http://", true, address},
      {"http://", false, scheme},
      {"http://g.example", false, scheme},
      {"http://g.example", true, std::nullopt},
      {"HTTPS://g.example", false, scheme},
      {"", false, scheme},
      {"https://g.example/path", false, address},
      {"https://g.example?q", false, address},
      {"https://g.example#f", false, address},
      {"https://u@g.example", false, address},
      {"https://g .example", false, address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto got = check_server(c.server, c.allow_http);
    EXPECT_EQ(got ? std::optional(got->text()) : std::nullopt, c.want);
  }
}

TEST(RelayAddress, SplitsTheAuthorityAtItsLastColon) {
  struct Case {
    std::string authority;
    std::string host;
    std::uint16_t port;
  };
  // When the text after the last colon is no 16-bit number, the whole authority is the host and
  // 443 applies, as for "host:65536", one above the maximum. In "[::1]" that text is "1]", so the
  // port is 443 and only the brackets are stripped. A plus sign and port 0 are accepted.
  const std::vector<Case> cases = {
      {"g.example", "g.example", 443},
      {"g.example:8443", "g.example", 8443},
      {"[::1]:8443", "::1", 8443},
      {"[::1]", "::1", 443},
      {"host:", "host:", 443},
      {"host:+80", "host", 80},
      {"host:65536", "host:65536", 443},
      {"host:x1", "host:x1", 443},
      {"host:0", "host", 0},
      {"[[h]]:1", "h", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    const auto [host, port] = split_authority(c.authority, 443);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  EXPECT_TRUE(valid_dns_name("gateway.example.org"));
  EXPECT_TRUE(valid_dns_name("localhost"));
  EXPECT_FALSE(valid_dns_name("bad host"));
  EXPECT_FALSE(valid_dns_name("-a.example"));
  EXPECT_FALSE(valid_dns_name("a..b"));
}

}  // namespace
}  // namespace relay
