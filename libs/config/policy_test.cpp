/*
 * Checks how typed forced values become a Policy, and how that Policy reaches the effective
 * Config. The PolicyBuild tests put values in a MapSource, so build() and ValueSource's
 * conversions run on them without a file. The LoadEffective tests write config.json and, in
 * places, managed.json to a scratch directory and pass the forced values as a third layer on top.
 * The PolicyFile tests write a JSON file with a chosen mode and read it through imp::Source, which
 * reports a refused file through problem() rather than Policy::problems.
 */
#include "config/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/managed.hpp"
#include "config/testing/map_source.hpp"
#include "config/testing/support.hpp"

namespace {

using config::Config;
using config::policy::Forced;
using config::policy::Other;
using config::policy::Policy;
using config::testing::MapSource;
using config::testing::TempDir;
using config::testing::write_text;
namespace fs = std::filesystem;

// The temporary MapSource lives until the full expression ends, so the reference taken by
// config::policy::build stays valid for the whole call. A key left out of the map counts as not
// forced.
Policy build(std::map<std::string, Forced, std::less<>> values) {
  return config::policy::build(MapSource(std::move(values)));
}

TEST(PolicyBuild, NothingForcedIsAnEmptyPolicy) {
  Policy p = build({});
  EXPECT_EQ(p, Policy{});
  Config c;
  // A name other than the default shows that applied() leaves an unforced setting alone instead of
  // resetting it.
  c.room_name = "x";
  EXPECT_EQ(p.applied(c), c);
}

// Text is trimmed before it is tested, and text that is blank after trimming counts as not forced,
// with no problem. A number or flag under a text key is dropped just as quietly, because
// Source::string() gives none both for "not forced" and for "not text".
TEST(PolicyBuild, RoomNameAndServerAddress) {
  // The longest name accepted. One case wraps it in three spaces, 67 characters in total, and
  // still passes, so the limit applies after trimming; one more letter makes 65 and fails.
  const std::string name64(64, 'r');
  // One character over the longest address accepted, which the table tests with 253.
  const std::string long_host(254, 'h');
  struct Case {
    const char* key;
    Forced value;
    std::optional<std::string> want;
    std::string problem;  // empty: none
  } cases[] = {
      {"RoomName", std::string("   "), std::nullopt, ""},
      {"RoomName", std::string(" \u3000Lobby\u00a0"), "Lobby", ""},
      {"RoomName", std::string("  " + name64 + " "), name64, ""},
      {"RoomName", std::string(name64 + "r"), std::nullopt,
       "RoomName: longer than 64 characters, or more than one line"},
      {"RoomName", std::string("a\nb"), std::nullopt,
       "RoomName: longer than 64 characters, or more than one line"},
      {"RoomName", std::string("a\tb"), std::nullopt,
       "RoomName: longer than 64 characters, or more than one line"},
      {"RoomName", std::int64_t{5}, std::nullopt, ""},
      {"RoomName", true, std::nullopt, ""},
      {"ServerAddress", std::string(" display-1.example.org "), "display-1.example.org", ""},
      {"ServerAddress", std::string("192.168.1.20"), "192.168.1.20", ""},
      {"ServerAddress", std::string("fe80::1"), "fe80::1", ""},
      {"ServerAddress", std::string("2001:db8:0:0:0:0:0:1"), "2001:db8:0:0:0:0:0:1", ""},
      {"ServerAddress", std::string(" host:8443 "), std::nullopt,
       "ServerAddress: \"host:8443\" isn't a host name or IP address (no https:// or port)"},
      {"ServerAddress", std::string("https://host"), std::nullopt,
       "ServerAddress: \"https://host\" isn't a host name or IP address (no https:// or port)"},
      {"ServerAddress", std::string("my host"), std::nullopt,
       "ServerAddress: \"my host\" isn't a host name or IP address (no https:// or port)"},
      {"ServerAddress", std::string("a\"b"), std::nullopt,
       "ServerAddress: \"a\\\"b\" isn't a host name or IP address (no https:// or port)"},
      {"ServerAddress", std::string(253, 'h'), std::string(253, 'h'), ""},
      {"ServerAddress", long_host, std::nullopt,
       "ServerAddress: \"" + long_host +
           "\" isn't a host name or IP address (no https:// or port)"},
      {"GatewayUrl", std::string(" wss://gw.example "), "wss://gw.example", ""},
      {"GatewayEnrollCode", std::string(" \t"), std::nullopt, ""},
      {"GatewayEnrollCode", std::string("CODE-1"), "CODE-1", ""},
  };
  for (const auto& c : cases) {
    // One key per run, so the problems list can be compared with a list of one entry or none.
    Policy p = build({{c.key, c.value}});
    const std::string key = c.key;
    // The last branch takes whatever key is left, so a new key in the table needs its own branch
    // here or it is compared with the enroll code.
    auto got = key == "RoomName"        ? p.room_name
               : key == "ServerAddress" ? p.server_address
               : key == "GatewayUrl"    ? p.gateway_url
                                        : p.gateway_enroll_code;
    EXPECT_EQ(got, c.want) << key;
    // Comparing the whole list means a case without a problem also fails when an unexpected one is
    // reported.
    EXPECT_EQ(p.problems,
              c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem})
        << key;
  }
}

// A port passes two tests with different messages: first it must convert to a whole number of at
// most 4294967295, then it must lie in the key's range. So the text "4294967296" isn't a number,
// while "4294967295" converts and then fails the range. The control, admin and media ports start
// at 1024, the HTTP and HTTPS ports at 1. Text may have outer whitespace and a leading plus; when
// it is refused, the message quotes it untrimmed, as in " -1 ".
TEST(PolicyBuild, PortsAndNumbers) {
  struct Case {
    const char* key;
    Forced value;
    std::optional<std::uint16_t> want;
    // Null when no problem is expected.
    const char* problem;
  } cases[] = {
      {"ControlPort", std::string(" 8080 "), 8080, nullptr},
      {"ControlPort", std::string("+8080"), 8080, nullptr},
      {"ControlPort", std::string("\t8080\n"), 8080, nullptr},
      {"ControlPort", std::string(" -1 "), std::nullopt, "ControlPort: \" -1 \" isn't a number"},
      {"ControlPort", std::string("+"), std::nullopt, "ControlPort: \"+\" isn't a number"},
      {"ControlPort", std::string("4294967296"), std::nullopt,
       "ControlPort: \"4294967296\" isn't a number"},
      {"ControlPort", std::string("4294967295"), std::nullopt,
       "ControlPort: 4294967295 isn't from 1024 to 65535"},
      {"ControlPort", std::int64_t{80}, std::nullopt, "ControlPort: 80 isn't from 1024 to 65535"},
      {"AdminPort", std::int64_t{70000}, std::nullopt, "AdminPort: 70000 isn't from 1024 to 65535"},
      {"MediaPort", std::int64_t{1024}, 1024, nullptr},
      {"MediaPort", 5000.0, 5000, nullptr},
      {"MediaPort", 5000.5, std::nullopt, "MediaPort: not a whole number"},
      {"MediaPort", std::int64_t{-1}, std::nullopt, "MediaPort: not a whole number"},
      {"MediaPort", std::int64_t{5000000000}, std::nullopt, "MediaPort: not a whole number"},
      {"MediaPort", 1e300, std::nullopt, "MediaPort: not a whole number"},
      {"MediaPort", true, std::nullopt, "MediaPort: not a whole number"},
      {"MediaPort", Other{}, std::nullopt, "MediaPort: not a whole number"},
      {"HttpPort", std::int64_t{1}, 1, nullptr},
      {"HttpPort", std::int64_t{0}, std::nullopt, "HttpPort: 0 isn't from 1 to 65535"},
      {"HttpsPort", std::int64_t{443}, 443, nullptr},
      {"HttpsPort", std::int64_t{65535}, 65535, nullptr},
      {"HttpsPort", std::int64_t{65536}, std::nullopt, "HttpsPort: 65536 isn't from 1 to 65535"},
  };
  for (const auto& c : cases) {
    Policy p = build({{c.key, c.value}});
    const std::string key = c.key;
    // As in the text test, the last branch stands for the one remaining key, HttpsPort.
    auto got = key == "ControlPort" ? p.control_port
               : key == "AdminPort" ? p.admin_port
               : key == "MediaPort" ? p.media_port
               : key == "HttpPort"  ? p.http_port
                                    : p.https_port;
    EXPECT_EQ(got, c.want) << key;
    EXPECT_EQ(p.problems,
              c.problem ? std::vector<std::string>{c.problem} : std::vector<std::string>{})
        << key;
  }
}

// Zero is false and other whole numbers are true, negative ones and 3.0 included. 0.5 is refused,
// and so is text, even "true", although ports do accept digits given as text.
TEST(PolicyBuild, Flags) {
  struct Case {
    Forced value;
    std::optional<bool> want;
  } cases[] = {
      {true, true},
      {false, false},
      {std::int64_t{0}, false},
      {std::int64_t{2}, true},
      {std::int64_t{-1}, true},
      {3.0, true},
      {0.5, std::nullopt},
      {std::string("true"), std::nullopt},
      {std::string("yes"), std::nullopt},
      {Other{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both flags get the same value, so one table covers the two keys and a refused value must be
    // reported once for each.
    Policy p = build({{"AdminLocalhostOnly", c.value}, {"GatewayEnabled", c.value}});
    EXPECT_EQ(p.admin_localhost_only, c.want);
    EXPECT_EQ(p.gateway_enabled, c.want);
    if (c.want) {
      EXPECT_TRUE(p.problems.empty());
    } else {
      EXPECT_EQ(p.problems, (std::vector<std::string>{"AdminLocalhostOnly: not a boolean",
                                                      "GatewayEnabled: not a boolean"}));
    }
  }
}

// The map sorts its keys by name, which would put AdminLocalhostOnly first. The expected list
// starts with RoomName, so the order must come from the sequence in which build() reads the keys.
// Ten keys are forced but nine problems come out, because a number under GatewayUrl counts as not
// forced.
TEST(PolicyBuild, ProblemsComeInKeyOrder) {
  Policy p = build({
      {"GatewayEnabled", std::string("on")},
      {"AdminLocalhostOnly", 1.5},
      {"HttpsPort", std::int64_t{0}},
      {"HttpPort", std::int64_t{0}},
      {"MediaPort", std::int64_t{1}},
      {"AdminPort", std::int64_t{2}},
      {"ControlPort", std::int64_t{3}},
      {"ServerAddress", std::string("a:1")},
      {"RoomName", std::string("a\nb")},
      {"GatewayUrl", std::int64_t{1}},
  });
  EXPECT_EQ(p.problems, (std::vector<std::string>{
                            "RoomName: longer than 64 characters, or more than one line",
                            "ServerAddress: \"a:1\" isn't a host name or IP address (no https:// "
                            "or port)",
                            "ControlPort: 3 isn't from 1024 to 65535",
                            "AdminPort: 2 isn't from 1024 to 65535",
                            "MediaPort: 1 isn't from 1024 to 65535",
                            "HttpPort: 0 isn't from 1 to 65535",
                            "HttpsPort: 0 isn't from 1 to 65535",
                            "AdminLocalhostOnly: not a boolean",
                            "GatewayEnabled: not a boolean",
                        }));
  // The braces fill just the first member, so this says that every setting is none. It relies on
  // problems staying the first member of Policy.
  EXPECT_EQ(p, (Policy{p.problems}));
}

// Forces all eleven keys with valid values, then compares the whole Config, so a setting written
// to the wrong place fails as well as one left out.
TEST(PolicyApplied, WritesTheForcedSettingsOnly) {
  Policy p = build({{"RoomName", std::string("Forced")},
                    {"ServerAddress", std::string("h.example")},
                    {"ControlPort", std::int64_t{2000}},
                    {"AdminPort", std::int64_t{2001}},
                    {"MediaPort", std::int64_t{2002}},
                    {"HttpPort", std::int64_t{8080}},
                    {"HttpsPort", std::int64_t{8443}},
                    {"AdminLocalhostOnly", true},
                    {"GatewayEnabled", true},
                    {"GatewayUrl", std::string("wss://gw")},
                    {"GatewayEnrollCode", std::string("E")}});
  EXPECT_TRUE(p.problems.empty());
  Config base;
  // Not a forced setting, so it must come through applied() unchanged.
  base.audio_volume = 7;
  Config want = base;
  want.room_name = "Forced";
  want.hostname = "h.example";
  // The five numbers differ, so two ports swapped in applied() would show up.
  want.ports = {2000, 2001, 2002, 8080, 8443};
  want.admin_localhost_only = true;
  EXPECT_EQ(p.applied(base), want);
  // The gateway values are read from the Policy itself: the expected Config above has no change
  // for them.
  EXPECT_EQ(p.gateway_enabled, true);
  EXPECT_EQ(p.gateway_url, "wss://gw");
  EXPECT_EQ(p.gateway_enroll_code, "E");
}

// The room name is set in all three layers, the volume in the lower two, and the code length in
// config.json alone, so each layer has something that must win or show through.
TEST(LoadEffective, ForcedOverManagedOverConfig) {
  TempDir tmp;
  Config file;
  file.room_name = "From file";
  file.audio_volume = 30;
  file.code_length = 7;
  file.ports.control = 3000;
  ASSERT_TRUE(file.save(tmp.path()).has_value());
  config::managed::Managed managed;
  managed.room_name = "From gateway";
  managed.audio_volume = 60;
  ASSERT_TRUE(managed.save(tmp.path()).has_value());

  // Starts from the file's values, so the code length of 7 is expected to survive; the volume then
  // comes from the managed layer, and the name and control port from the forced one.
  Config want = file;
  want.audio_volume = 60;
  want.room_name = "Forced";
  want.ports.control = 4000;

  auto effective = Config::load_effective(
      tmp.path(),
      MapSource({{"RoomName", std::string(" Forced ")}, {"ControlPort", std::int64_t{4000}}}));
  ASSERT_TRUE(effective.has_value());
  EXPECT_EQ(effective->config, want);
  EXPECT_EQ(effective->warning, std::nullopt);

  // An ignored forced value leaves the lower layers in charge.
  auto bad_forced = Config::load_effective(
      tmp.path(),
      MapSource({{"RoomName", std::string("two\nlines")}, {"ControlPort", std::int64_t{80}}}));
  ASSERT_TRUE(bad_forced.has_value());
  // The managed layer has a name but no port, so the refused name falls back one layer and the
  // refused port two, to the file's 3000.
  EXPECT_EQ(bad_forced->config.room_name, "From gateway");
  EXPECT_EQ(bad_forced->config.ports.control, 3000);
}

// Separates two kinds of bad config.json: cut-off JSON still loads, with a warning, while a file
// that isn't UTF-8 makes the load fail.
TEST(LoadEffective, KeepsTheWarningAndFailsOnlyWithConfigJson) {
  TempDir tmp;
  write_text(tmp / "config.json", "{");
  write_text(tmp / "managed.json", "{\"audio_volume\": 5}");
  // The upper layers must still apply over a damaged config.json: the volume of 5 comes from
  // managed.json and port 81 from the forced values.
  auto damaged = Config::load_effective(tmp.path(), MapSource({{"HttpPort", std::int64_t{81}}}));
  ASSERT_TRUE(damaged.has_value());
  ASSERT_TRUE(damaged->warning.has_value());
  EXPECT_EQ(damaged->config.audio_volume, 5);
  EXPECT_EQ(damaged->config.ports.http, 81);

  TempDir fresh;
  // The directory "new" doesn't exist yet. Loading must create it with a config.json inside, and
  // give the defaults with the forced name on top.
  auto missing = Config::load_effective(fresh / "new", MapSource({{"RoomName", std::string("R")}}));
  ASSERT_TRUE(missing.has_value());
  Config want;
  want.room_name = "R";
  EXPECT_EQ(missing->config, want);
  EXPECT_TRUE(fs::exists(fresh / "new/config.json"));

  // The byte 0xff can't occur in UTF-8. This goes in the parent directory, apart from the
  // config.json just created under "new".
  write_text(fresh / "config.json", "{\"room_name\": \"\xff\"}");
  EXPECT_FALSE(Config::load_effective(fresh.path(), MapSource()).has_value());
}

// The file that stands in for managed preferences.
class PolicyFile : public ::testing::Test {
 protected:
  // The mode is set after writing, so the process's umask has no effect on it. Calls within a test
  // share one path, and later cases rely on their text replacing the earlier one.
  fs::path write(std::string_view text, unsigned mode = 0644) {
    const fs::path p = tmp_ / "policy.json";
    write_text(p, text);
    fs::permissions(p, static_cast<fs::perms>(mode));
    return p;
  }
  // The test's files belong to the user running it, so that user is passed as the owner to accept;
  // with the default of 0 they would be refused unless the tests run as root.
  config::policy::imp::Source source(const fs::path& p) {
    return config::policy::imp::Source(p, ::getuid());
  }
  // GoogleTest builds a new fixture object for each test, so tests don't see one another's files.
  TempDir tmp_;
};

// An accepted file goes through the same conversions as the in-memory values: 9000.0 and 1e2 are
// whole numbers, while the long HttpsPort value doesn't fit 64 bits and is refused as a port. The
// repeated "Unknown" key does no harm, unlike a repeated preference name, which the next test
// shows rejecting the whole file.
TEST_F(PolicyFile, TrustedFileForcesItsValues) {
  auto p = write(R"({
    "RoomName": " Board room ",
    "ControlPort": "8080",
    "AdminPort": 9000.0,
    "MediaPort": -5,
    "HttpPort": 1e2,
    "HttpsPort": 99999999999999999999999,
    "AdminLocalhostOnly": 1,
    "GatewayEnabled": "yes",
    "GatewayUrl": ["x"],
    "Unknown": 1, "Unknown": 2
  })");
  auto s = source(p);
  // problem() concerns the file as a whole. Single values that are refused appear in
  // Policy::problems and leave the other keys in force.
  EXPECT_EQ(s.problem(), std::nullopt);
  Policy got = config::policy::build(s);
  EXPECT_EQ(got.room_name, "Board room");
  EXPECT_EQ(got.control_port, 8080);
  EXPECT_EQ(got.admin_port, 9000);
  EXPECT_EQ(got.media_port, std::nullopt);
  EXPECT_EQ(got.http_port, 100);
  EXPECT_EQ(got.https_port, std::nullopt);
  EXPECT_EQ(got.admin_localhost_only, true);
  EXPECT_EQ(got.gateway_enabled, std::nullopt);
  EXPECT_EQ(got.gateway_url, std::nullopt);
  EXPECT_EQ(got.problems, (std::vector<std::string>{"MediaPort: not a whole number",
                                                    "HttpsPort: not a whole number",
                                                    "GatewayEnabled: not a boolean"}));
}

// One fault anywhere drops the whole file, even when RoomName itself could be read. Mode 0664 lets
// the group write and 0646 lets others write. The repeated RoomName is reported at column 33, the
// closing quote of its second value. The last case is valid JSON followed by spaces, 17 bytes over
// the limit, so size alone can refuse it.
TEST_F(PolicyFile, UntrustedOrDamagedFileForcesNothingAndSaysWhy) {
  struct Case {
    std::string text;
    unsigned mode;
    std::string why;
  } cases[] = {
      {"{\"RoomName\": \"X\"}", 0664, "group or others can write to it"},
      {"{\"RoomName\": \"X\"}", 0646, "group or others can write to it"},
      {"{\"RoomName\": \"X\", \"RoomName\": \"Y\"}", 0644,
       "duplicate field `RoomName` at line 1 column 33"},
      {"{\"RoomName\": ", 0644, "EOF while parsing a value at line 1 column 13"},
      {"[1]", 0644,
       "invalid type: sequence, expected a map of preference names at line 1 column 3"},
      {"{\"RoomName\": \"X\"}" + std::string(config::kMaxSettingsFile, ' '), 0644,
       std::make_error_code(std::errc::file_too_large).message()},
  };
  for (const auto& c : cases) {
    auto p = write(c.text, c.mode);
    auto s = source(p);
    EXPECT_EQ(s.problem(), "not using the forced settings in " + p.string() + ": " + c.why);
    EXPECT_EQ(s.forced("RoomName"), std::nullopt);
    // The reason stays in problem(); build() sees a source that forces nothing, so the Policy is
    // empty, its problems list included.
    EXPECT_EQ(config::policy::build(s), Policy{});
  }

  auto p = write("{\"RoomName\": \"X\"}");
  // An id that differs from the file's owner. The message names root only when the expected owner
  // is 0, as the next check shows.
  config::policy::imp::Source other_owner(p, ::getuid() + 1);
  EXPECT_EQ(other_owner.problem(), "not using the forced settings in " + p.string() +
                                       ": it is not owned by the expected user");
  EXPECT_EQ(other_owner.forced("RoomName"), std::nullopt);

  config::policy::imp::Source root_only(p, 0);
  // When the tests run as root the file does belong to root and is accepted, so there is no
  // refusal to check.
  if (::getuid() != 0) {
    EXPECT_EQ(root_only.problem(),
              "not using the forced settings in " + p.string() + ": it is not owned by root");
  }

  // The directory belongs to the test user, so ownership can't be what gets it refused.
  fs::create_directory(tmp_ / "dir.json");
  EXPECT_EQ(source(tmp_ / "dir.json").problem(), "not using the forced settings in " +
                                                     (tmp_ / "dir.json").string() +
                                                     ": it is not a regular file");
}

TEST_F(PolicyFile, MissingFileForcesNothingQuietly) {
  auto s = source(tmp_ / "absent.json");
  EXPECT_EQ(s.problem(), std::nullopt);
  EXPECT_EQ(config::policy::build(s), Policy{});
  // A missing parent directory counts as a missing file too. The default owner is fine here
  // because there is no file to compare it with.
  EXPECT_EQ(config::policy::imp::Source(tmp_ / "absent/deeper.json").problem(), std::nullopt);
}

}  // namespace
