/*
 * Checks how the settings travel between "config.json" and Config: what loading makes of a
 * missing, damaged, unreadable or unusual file, and what saving puts on disk. Cases that touch the
 * disk use a fresh TempDir, write raw text, call Config::load, and compare both the result and the
 * file left behind, because a file that could not be used must keep its bytes. Cases about text
 * alone go through Config::parse and to_text. A case's expected Config starts from the defaults,
 * so a key that is absent from the text is checked as well.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "config/managed.hpp"
#include "config/testing/support.hpp"
#include "config/window.hpp"

namespace {

using config::Color;
using config::Config;
using config::VideoCodec;
using config::testing::mode_of;
using config::testing::read_text;
using config::testing::TempDir;
using config::testing::write_text;
namespace fs = std::filesystem;

// Written out instead of built from kDefaultVideoCodecs, so a changed default list makes the
// defaults test fail.
const std::vector<VideoCodec> kVp8H264{VideoCodec::Vp8, VideoCodec::H264};

// Collects the names in the order members() yields them. Text that does not parse fails the test
// through EXPECT_TRUE and gives an empty list, so the caller's own comparison still runs.
std::vector<std::string> top_keys(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value());
  std::vector<std::string> keys;
  if (v) {
    for (const auto& m : v->members()) {
      keys.push_back(m.key);
    }
  }
  return keys;
}

TEST(Color, ParsesExactlySevenBytesAndPrintsUpperCase) {
  auto c = Color::from_str("#abcdef");
  ASSERT_TRUE(c.has_value());
  // The digits are read in pairs: AB is 171, CD is 205 and EF is 239.
  EXPECT_EQ(*c, (Color{171, 205, 239}));
  EXPECT_EQ(c->to_string(), "#ABCDEF");
  EXPECT_EQ(Color::from_str("#1B2633").value(), (Color{27, 38, 51}));
  EXPECT_EQ(fmt::format("{}", Color{0, 15, 255}), "#000FFF");

  // The last text is seven bytes long like a real colour, since the accented letter takes two, so
  // a length check alone would let it pass. Its literal is split because "b" would otherwise be
  // read as part of the hexadecimal escape.
  for (std::string_view bad : {"#abc", "abcdef", "#abcdef ", " #abcdef", "#abcdeg", "#abcdef0", "",
                               "#\xc3\xa9"
                               "bcde"}) {
    auto r = Color::from_str(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), base::quote(bad) + " is not a colour like #RRGGBB");
  }
  // A quotation mark inside the rejected text comes out escaped in the message.
  EXPECT_EQ(Color::from_str("#ab\"cd").error().text(),
            "\"#ab\\\"cd\" is not a colour like #RRGGBB");
}

TEST(ConfigLoad, MissingFileWritesTheDefaults) {
  TempDir tmp;
  // The directory does not exist yet, so load has to create it along with the file.
  const fs::path dir = tmp / "data";
  auto loaded = Config::load(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->config, Config::defaults());
  EXPECT_EQ(loaded->warning, std::nullopt);

  const std::string text = read_text(dir / "config.json");
  // "video_codecs" would stand between "timeouts" and "audio_volume"; it is absent because the
  // list equals the default.
  EXPECT_EQ(top_keys(text),
            (std::vector<std::string>{"room_name", "code_length", "code_rotation_secs",
                                      "code_grace_secs", "text_color", "background_color",
                                      "fullscreen_during_session", "start_fullscreen",
                                      "address_hint", "admin_localhost_only", "hostname", "ports",
                                      "timeouts", "audio_volume", "relay", "download_url"}));
  EXPECT_EQ(mode_of(dir / "config.json"), 0600u);

  // This load finds a file, so it takes the reading path: it must give back the same values and
  // leave the text as it was.
  auto again = Config::load(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->config, Config::defaults());
  EXPECT_EQ(again->warning, std::nullopt);
  EXPECT_EQ(read_text(dir / "config.json"), text);
}

TEST(ConfigLoad, AMissingFileNeverOverwritesAChangeSavedUnderTheLock) {
  // Whether the other thread's load comes before or after the save, it must
  // end up with the saved change, and leave it in place.
  TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  Config changed;
  changed.room_name = "Changed under the lock";
  // Written by the other thread and read here only after join, which orders the two accesses.
  std::optional<std::expected<config::Loaded, std::error_code>> seen;
  {
    auto changing = config::lock_changes();
    // Started while this thread holds the lock, so a load that finds no file cannot write its
    // defaults before the save is done.
    std::thread other([&] { seen = Config::load(dir); });
    ASSERT_TRUE(changed.save(dir).has_value());
    // Released before join: the other thread may be waiting for this lock inside load, and joining
    // it with the lock held would then never return.
    changing.unlock();
    other.join();
  }
  ASSERT_TRUE(seen && seen->has_value());
  EXPECT_EQ((*seen)->config.room_name, changed.room_name);
  auto now = Config::load(dir);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->config, changed);
}

TEST(ConfigLoad, DefaultsAreTheDocumentedOnes) {
  const Config c = Config::defaults();
  EXPECT_EQ(c.room_name, "");
  EXPECT_EQ(c.code_length, 6u);
  EXPECT_EQ(c.code_rotation_secs, 180u);
  EXPECT_EQ(c.code_grace_secs, 30u);
  EXPECT_EQ(c.text_color.to_string(), "#FFFFFF");
  // 27, 38 and 51 are 1B, 26 and 33 in hexadecimal.
  EXPECT_EQ(c.background_color.to_string(), "#1B2633");
  EXPECT_FALSE(c.fullscreen_during_session);
  EXPECT_FALSE(c.start_fullscreen);
  EXPECT_TRUE(c.address_hint);
  EXPECT_FALSE(c.admin_localhost_only);
  EXPECT_EQ(c.ports, (config::Ports{47800, 47801, 47802, 80, 443}));
  EXPECT_EQ(c.timeouts, (config::Timeouts{30, 10, 120}));
  EXPECT_EQ(c.video_codecs, kVp8H264);
  EXPECT_EQ(c.audio_volume, 100);
  EXPECT_EQ(c.relay, (config::Relay{"", "", false}));
  // Only the scheme and the final slash are pinned, so another host or path needs no change here.
  EXPECT_TRUE(c.download_url.starts_with("https://"));
  EXPECT_TRUE(c.download_url.ends_with("/"));
}

TEST(ConfigLoad, DamagedFileGivesDefaultsAndTheWarningAndStaysUntouched) {
  // Lines and columns count from 1, and the column is that of the last byte of the offending
  // value: 256 fills columns 19 to 21 of its line, so the message says 21. A repeated key is
  // reported at its second value, the 7 in column 18. Empty text has no byte to point at, hence
  // column 0.
  struct Case {
    std::string text;
    std::string message;  // the reader's message with its position
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"code_length\": 6,\n  \"code_length\": 7\n}",
       "duplicate field `code_length` at line 3 column 18"},
      {"{\n  \"audio_volume\": 256\n}",
       "invalid value: integer `256`, expected u8 at line 2 column 21"},
      {"{\"text_color\": \"#abc\"}", "\"#abc\" is not a colour like #RRGGBB at line 1 column 21"},
      {"{\"video_codecs\": null}", "invalid type: null, expected a sequence at line 1 column 21"},
      {"[]", "invalid type: sequence, expected struct Config at line 1 column 2"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_text(tmp / "config.json", c.text);
    auto loaded = Config::load(tmp.path());
    ASSERT_TRUE(loaded.has_value()) << c.text;
    EXPECT_EQ(loaded->config, Config::defaults());
    EXPECT_EQ(loaded->warning,
              (tmp / "config.json").string() + ": " + c.message + "; using defaults");
    EXPECT_EQ(read_text(tmp / "config.json"), c.text);
    // A leftover temporary would mean that load had begun to save over the damaged file.
    EXPECT_FALSE(fs::exists(tmp / "config.json.tmp"));
  }
}

TEST(ConfigLoad, EveryParseFailureWarns) {
  // A reader that recursed without a limit would exhaust the stack on this nesting. It sits under
  // an unknown key, so skipped values need the limit too.
  const std::string deep = "{\"x\": " + std::string(100000, '[');
  // Several of these are near misses: a repeated key fails even when both values agree, 6.0 and
  // 1e2 are whole numbers but not written as integers, 65536 is one more than a port can hold, and
  // a codec list may contain unknown names but no number.
  for (std::string text :
       {std::string("   \n\t"), std::string("{} x"), std::string("{\"room_name\": \"a\",}"),
        std::string("{\"relay\": {\"enabled\": true, \"enabled\": true}}"),
        std::string("{\"room_name\": null}"), std::string("{\"code_length\": \"6\"}"),
        std::string("{\"code_length\": -1}"), std::string("{\"code_length\": 6.0}"),
        std::string("{\"code_length\": 1e2}"), std::string("{\"ports\": {\"http\": 65536}}"),
        std::string("{\"ports\": []}"), std::string("{\"timeouts\": null}"),
        std::string("{\"audio_volume\": -1}"), std::string("{\"video_codecs\": [\"vp8\", 1]}"),
        std::string("{\"video_codecs\": \"vp8\"}"), std::string("{\"text_color\": 16777215}"),
        std::string("{\"background_color\": \" #FFFFFF\"}"), deep}) {
    TempDir tmp;
    write_text(tmp / "config.json", text);
    auto loaded = Config::load(tmp.path());
    // Failure output shows only the first 60 characters, because the nested text is 100000
    // brackets long.
    ASSERT_TRUE(loaded.has_value()) << text.substr(0, 60);
    EXPECT_EQ(loaded->config, Config::defaults()) << text.substr(0, 60);
    ASSERT_TRUE(loaded->warning.has_value()) << text.substr(0, 60);
    EXPECT_TRUE(loaded->warning->ends_with("; using defaults"));
    EXPECT_NE(loaded->warning->find(" at line "), std::string::npos);
    EXPECT_EQ(read_text(tmp / "config.json"), text);
  }
}

TEST(ConfigLoad, ReadsWhatFitsTheTypesWithoutRangeChecks) {
  struct Case {
    std::string text;
    Config want;
  };
  // Builds an expected value by changing a default Config, so members the text does not name must
  // keep their defaults, including the other ports when only one is given.
  auto with = [](auto change) {
    Config c;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"{}", Config{}},
      {"{\"ports\": {\"control\": 50000}}", with([](Config& c) { c.ports.control = 50000; })},
      {"{\"code_length\": 0, \"ports\": {\"media\": 0}, \"audio_volume\": 150}",
       with([](Config& c) {
         // Zero and 150 fit the members' types, and load applies no narrower range.
         c.code_length = 0;
         c.ports.media = 0;
         c.audio_volume = 150;
       })},
      {"{\"zzz\": [1, {\"a\": null}], \"zzz\": 2, \"relay\": {\"x\": 1, \"server\": \"gw\"}, "
       "\"timeouts\": {\"pairing_secs\": 18446744073709551615, \"y\": \"z\"}}",
       with([](Config& c) {
         // Unknown keys are skipped at the top level and inside "relay" and "timeouts", and an
         // unknown key may even appear twice, unlike a known one.
         c.relay.server = "gw";
         // The largest 64-bit value. A reader that went through a double would round it up to
         // 2^64, which no longer fits.
         c.timeouts.pairing_secs = 18446744073709551615u;
       })},
      {"{\"text_color\": \"#abcdef\", \"room_name\": \"Caf\\u00e9 \\\"1\\\"\"}",
       with([](Config& c) {
         c.text_color = Color{171, 205, 239};
         c.room_name = "Caf\xc3\xa9 \"1\"";
       })},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_text(tmp / "config.json", c.text);
    auto loaded = Config::load(tmp.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->warning, std::nullopt) << c.text << ": " << loaded->warning.value_or("");
    EXPECT_EQ(loaded->config, c.want) << c.text;
  }
}

TEST(ConfigLoad, RoomCodecsAreReadLeniently) {
  using V = VideoCodec;
  // Names are dropped before the lone-vp8 rule applies: ["vp8", "av1"] shrinks to [vp8] and then
  // gains h264. A lone h264 gains nothing, and a list left empty stays empty instead of turning
  // into the default.
  struct Case {
    const char* list;
    std::vector<VideoCodec> want;
  } cases[] = {
      {"[\"VP8\"]", {V::Vp8, V::H264}},
      {"[\"vp8\", \"vp8\"]", {V::Vp8, V::H264}},
      {"[\"vp8\", \"av1\"]", {V::Vp8, V::H264}},
      {"[\"h264\", \"H264\", \"av1\"]", {V::H264}},
      {"[\"H264\", \"Vp8\"]", {V::H264, V::Vp8}},
      {"[\"av1\"]", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    auto parsed = Config::parse(std::string("{\"video_codecs\": ") + c.list + "}");
    ASSERT_TRUE(parsed.has_value()) << c.list;
    EXPECT_EQ(parsed->video_codecs, c.want) << c.list;
  }
}

TEST(ConfigLoad, TextThatIsNotUtf8IsAnErrorNotDefaults) {
  TempDir tmp;
  // The byte FF occurs nowhere in valid UTF-8. Falling back to defaults here would hide the room's
  // settings, so load reports an error.
  const std::string text = "{\"room_name\": \"\xff\"}";
  write_text(tmp / "config.json", text);
  auto loaded = Config::load(tmp.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), config::Errc::not_utf8);
  EXPECT_EQ(read_text(tmp / "config.json"), text);

  fs::create_directory(tmp / "sub");
  // A directory in the file's place exists but cannot be read as one, so it must not be taken for
  // a missing file and replaced by defaults.
  fs::create_directory(tmp / "sub/config.json");
  auto unreadable = Config::load(tmp / "sub");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(fs::is_directory(tmp / "sub/config.json"));
}

TEST(ConfigLoad, OversizedOrNonRegularSettingsFilesAreNotRead) {
  // Each loader's own "can't read" result, and nothing written in its place.
  for (const char* name : {"config.json", "managed.json", "window.json"}) {
    TempDir big;
    { std::ofstream(big / name).put('{'); }
    fs::resize_file(big / name, config::kMaxSettingsFile + 1);  // sparse: cheap
    TempDir fifo;
    // Opening a FIFO for reading normally waits for a writer and none exists here, so a loader
    // that did so would hang the test.
    ASSERT_EQ(::mkfifo((fifo / name).c_str(), 0600), 0);

    for (const auto& [dir, error] :
         {std::pair{big.path(), std::make_error_code(std::errc::file_too_large)},
          std::pair{fifo.path(), make_error_code(config::Errc::not_regular_file)}}) {
      if (std::string_view(name) == "config.json") {
        auto loaded = Config::load(dir);
        ASSERT_FALSE(loaded.has_value()) << dir;
        EXPECT_EQ(loaded.error(), error);
      } else if (std::string_view(name) == "managed.json") {
        // Managed::read has no error to return; a file it cannot read counts as one that sets
        // nothing.
        EXPECT_EQ(config::managed::Managed::read(dir), config::managed::Managed{});
      } else {
        EXPECT_EQ(config::WindowState::load(dir), std::nullopt);
      }
      EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".tmp")));
    }
    // The size and the file type show that no loader put a new file in place of the one it
    // refused.
    EXPECT_EQ(fs::file_size(big / name), config::kMaxSettingsFile + 1);
    EXPECT_TRUE(fs::is_fifo(fifo / name));
  }
}

TEST(ConfigSave, CodecListOnlyWhenNotTheDefault) {
  using V = VideoCodec;
  // Order counts: the two default codecs in reverse differ from the default and are written. An
  // empty list is written as well, since leaving the key out would bring the default back on the
  // next load.
  struct Case {
    std::vector<VideoCodec> list;
    const char* written;  // null: key left out
  } cases[] = {
      {{V::Vp8, V::H264}, nullptr},
      {{V::H264, V::Vp8}, "[\n    \"h264\",\n    \"vp8\"\n  ]"},
      {{V::H264}, "[\n    \"h264\"\n  ]"},
      {{}, "[]"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.video_codecs = c.list;
    TempDir tmp;
    ASSERT_TRUE(cfg.save(tmp / "new").has_value());
    const std::string text = read_text(tmp / "new/config.json");
    const auto at = text.find("\"video_codecs\": ");
    if (c.written) {
      ASSERT_NE(at, std::string::npos);
      // The searched text, with its quotes, colon and space, is 16 characters long, so the value
      // starts there.
      EXPECT_EQ(text.substr(at + 16, std::string_view(c.written).size()), c.written);
    } else {
      EXPECT_EQ(at, std::string::npos);
    }
    EXPECT_FALSE(fs::exists(tmp / "new/config.json.tmp"));
    auto back = Config::load(tmp / "new");
    ASSERT_TRUE(back.has_value());
    // The saved list must come back unchanged, whether its key was written or left out.
    EXPECT_EQ(back->config, cfg);
  }
}

// Moves many members away from their defaults, toward values that are hard to write: the largest
// integers, zeros, an empty URL and text that needs escaping.
Config unusual_config() {
  Config c;
  // Mixes quotes, a backslash, two-byte and four-byte UTF-8 and control characters.
  // acceptable_room_name would refuse it, but the file's reader does not apply that rule.
  c.room_name = "Room \"A\" \\ caf\xc3\xa9 \xf0\x9f\x98\x80 \x01\x1f\t\n";
  c.code_length = 0;
  c.code_rotation_secs = 18446744073709551615u;
  c.text_color = Color{1, 2, 3};
  c.fullscreen_during_session = true;
  c.hostname = "display.example";
  c.ports = {1, 2, 3, 65535, 0};
  c.timeouts = {0, 1, 2};
  c.video_codecs = {VideoCodec::H264};
  c.audio_volume = 255;
  c.relay = {"gw.example:8443", "ENROLL-1", true};
  c.download_url = "";
  return c;
}

TEST(ConfigSave, LayoutMatchesAnIndependentPrettyPrinter) {
  for (const Config& c : {Config{}, unusual_config()}) {
    const std::string text = c.to_text();
    ASSERT_TRUE(text.ends_with("}\n"));
    // ordered_json keeps the keys in file order, where the plain json type would sort them.
    // Printing it again with an indent of two must give the same bytes, apart from the final line
    // feed that dump leaves out.
    auto oracle = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(oracle.dump(2) + "\n", text);
    auto back = Config::parse(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c);
  }
}

}  // namespace
