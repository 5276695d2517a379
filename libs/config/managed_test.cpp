/*
 * Checks the managed settings through real files in temporary directories: reading, overlaying a
 * Config, saving, and handling the background image. The reading tests are tables of JSON texts,
 * each written to a file and compared with a whole expected record, so a wrongly kept or dropped
 * field shows up as well. One table covers values that are dropped singly, the other covers errors
 * that empty the record. Tests make their own directories and share no state, so their order
 * doesn't matter.
 */
#include "config/managed.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/testing/support.hpp"

namespace {

using config::Color;
using config::Config;
using config::VideoCodec;
using config::managed::Managed;
using config::testing::read_text;
using config::testing::TempDir;
using config::testing::write_text;
namespace fs = std::filesystem;

// Goes through a file and read(), not parse(), so that the UTF-8 check and the per-value tests run
// too.
Managed read_text_as_file(std::string_view text) {
  TempDir tmp;
  write_text(tmp / "managed.json", text);
  return Managed::read(tmp.path());
}

TEST(ManagedRead, NoFileIsTheEmptyRecord) {
  TempDir tmp;
  Managed m = Managed::read(tmp.path());
  EXPECT_EQ(m, Managed{});
  EXPECT_FALSE(m.any());
  // Applying the empty record must leave a Config's value alone.
  Config c;
  c.room_name = "Kept";
  m.apply(c);
  EXPECT_EQ(c.room_name, "Kept");
  // A missing directory counts the same as a missing file.
  EXPECT_EQ(Managed::read(tmp / "missing/dir"), Managed{});
}

// Rows sit on both sides of the limits, and most pair a failing value with a good one to show that
// the good one survives.
TEST(ManagedRead, EachFailingValueIsDroppedAlone) {
  // The longest accepted name. The row that adds one more "n" makes 65 characters, and loses the
  // name but keeps its code_length of 10.
  const std::string name64(64, 'n');
  // Builds an expected record from the empty one, so a row states just what differs.
  auto with = [](auto change) {
    Managed m;
    change(m);
    return m;
  };
  struct Case {
    std::string text;
    Managed want;
  };
  const Case cases[] = {
      {"{}", Managed{}},
      {"{\"revision\": 7}", with([](Managed& m) { m.revision = 7; })},
      {"{\"room_name\": \"" + name64 + "\", \"code_length\": 4}", with([&](Managed& m) {
         // Both values are exactly at a limit: the longest name and the shortest code.
         m.room_name = name64;
         m.code_length = 4;
       })},
      {"{\"room_name\": \"" + name64 + "n\", \"code_length\": 10}",
       with([](Managed& m) { m.code_length = 10; })},
      {"{\"room_name\": \"a\\nb\", \"audio_volume\": 150}",
       with([](Managed& m) { m.audio_volume = 100; })},
      {"{\"room_name\": \"a\\tb\", \"address_hint\": false}",
       with([](Managed& m) { m.address_hint = false; })},
      {"{\"room_name\": \"\xc3\xa9\xc3\xa9\"}",
       with([](Managed& m) { m.room_name = "\xc3\xa9\xc3\xa9"; })},
      {"{\"room_name\": \"\"}", with([](Managed& m) { m.room_name = ""; })},
      {"{\"code_length\": 3, \"code_rotation_secs\": 29, \"code_grace_secs\": 3601}", Managed{}},
      {"{\"code_length\": 11, \"code_rotation_secs\": 3601, \"code_grace_secs\": 0}",
       with([](Managed& m) { m.code_grace_secs = 0; })},
      {"{\"code_rotation_secs\": 30, \"code_grace_secs\": 3600}", with([](Managed& m) {
         // The lowest rotation and the highest grace time, both still accepted.
         m.code_rotation_secs = 30;
         m.code_grace_secs = 3600;
       })},
      {"{\"code_rotation_secs\": 3600}", with([](Managed& m) { m.code_rotation_secs = 3600; })},
      {"{\"video_codecs\": []}", Managed{}},
      {"{\"video_codecs\": [\"h264\", \"vp8\", \"h264\"], \"audio_volume\": 100}",
       with([](Managed& m) {
         // Order and duplicates are kept: the list is not reduced to distinct codecs.
         m.video_codecs = {VideoCodec::H264, VideoCodec::Vp8, VideoCodec::H264};
         m.audio_volume = 100;
       })},
      {"{\"group\": \"g\", \"text_color\": \"#abcdef\", \"background_color\": null, "
       "\"background\": \"00ff\", \"other\": [1], \"other\": 2}",
       with([](Managed& m) {
         // In this row null reads as unset, and the unknown key "other" is ignored even when it
         // appears twice. A known key given twice fails, as the next test shows.
         m.group = "g";
         // "#abcdef" split in pairs: ab is 171, cd is 205, ef is 239.
         m.text_color = Color{171, 205, 239};
         m.background = "00ff";
       })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text_as_file(c.text), c.want) << c.text;
  }
}

// Every text but the empty one carries a revision. If the bad part were merely dropped, the
// revision would remain and the record would differ from the empty one. A volume of 256 fails
// here, while 150 above is only capped: the first doesn't fit the 8-bit field.
TEST(ManagedRead, AnyStrictFailureEmptiesTheWholeRecord) {
  for (std::string text : {
           "{\"revision\": 1, \"audio_volume\": 256}",
           "{\"revision\": 1, \"audio_volume\": -1}",
           "{\"revision\": 1, \"video_codecs\": [\"VP8\"]}",
           "{\"revision\": 1, \"video_codecs\": [\"av1\"]}",
           "{\"revision\": 1, \"video_codecs\": \"vp8\"}",
           "{\"revision\": 1, \"revision\": 2}",
           "{\"revision\": 1,}",
           "{\"revision\": 1} {}",
           "{\"revision\": 1, \"group\": null}",
           "{\"revision\": 1, \"code_length\": 6.5}",
           "{\"revision\": 1, \"text_color\": \"#abc\"}",
           "{\"revision\": 1, \"room_name\": \"\xff\"}",
           "[{\"revision\": 1}]",
           "",
       }) {
    EXPECT_EQ(read_text_as_file(text), Managed{}) << text;
  }
  // The codec's spelling is judged by parse() itself, before any per-value test.
  EXPECT_FALSE(Managed::parse("{\"video_codecs\": [\"VP8\"]}").has_value());
}

TEST(ManagedApply, OverridesOnlyTheSetSettings) {
  Managed m;
  // These two and `background` are set to show that they leave no trace in the Config.
  m.group = "group";
  m.revision = 9;
  m.room_name = "Managed";
  m.background_color = Color{1, 2, 3};
  m.start_fullscreen = true;
  // Zero is a set value and must override like any other.
  m.code_grace_secs = 0;
  m.video_codecs = std::vector<VideoCodec>{VideoCodec::H264};
  m.audio_volume = 40;
  m.background = "ab";
  Config c;
  // Not a managed setting, so it must survive the overlay.
  c.hostname = "host";
  m.apply(c);
  Config want;
  want.hostname = "host";
  want.room_name = "Managed";
  want.background_color = Color{1, 2, 3};
  want.start_fullscreen = true;
  want.code_grace_secs = 0;
  want.video_codecs = {VideoCodec::H264};
  want.audio_volume = 40;
  // Comparing whole Configs also catches a change to a setting that the record left unset.
  EXPECT_EQ(c, want);
}

TEST(ManagedSave, WritesEveryKeyAndReadsBack) {
  TempDir tmp;
  Managed only_background;
  // The background alone is enough for any(), while the group and revision set below are not.
  only_background.background = "abc123";
  EXPECT_TRUE(only_background.any());
  Managed none;
  none.group = "g";
  none.revision = 3;
  EXPECT_FALSE(none.any());

  // The test hasn't created "new", so save() has to.
  ASSERT_TRUE(only_background.save(tmp / "new").has_value());
  const std::string text = read_text(tmp / "new/managed.json");
  // The ordered variant keeps the file's key order. Plain nlohmann::json would sort the keys and
  // hide a wrong order.
  auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) {
    keys.push_back(k);
    if (k == "group") {
      EXPECT_EQ(v, "");
    } else if (k == "revision") {
      EXPECT_EQ(v, 0);
    } else if (k == "background") {
      EXPECT_EQ(v, "abc123");
    } else {
      // Unset settings are still written, as null.
      EXPECT_TRUE(v.is_null()) << k;
    }
  }
  // The list is spelled out, not taken from the field table, so a renamed, moved or missing key
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"group", "revision", "room_name", "text_color",
                                            "background_color", "fullscreen_during_session",
                                            "start_fullscreen", "address_hint", "code_length",
                                            "code_rotation_secs", "code_grace_secs", "video_codecs",
                                            "audio_volume", "background"}));
  // Parsing and printing again with an indent of 2 must give the same bytes, which pins the layout
  // and the final line feed.
  EXPECT_EQ(parsed.dump(2) + "\n", text);
  // No temporary file may be left beside the saved one.
  EXPECT_FALSE(fs::exists(tmp / "new/managed.json.tmp"));
  EXPECT_EQ(Managed::read(tmp / "new"), only_background);

  Managed full;
  // The quotes inside have to be escaped on writing and restored on reading.
  full.group = "Floor \"3\"";
  // The largest 64-bit value, 2^64 - 1. A trip through a double would round it.
  full.revision = 18446744073709551615u;
  full.room_name = "Room";
  full.text_color = Color{0, 0, 0};
  full.background_color = Color{255, 255, 255};
  full.fullscreen_during_session = true;
  // False here, black above and the volume of 0 below must come back as set values, not as unset
  // ones.
  full.start_fullscreen = false;
  full.address_hint = true;
  full.code_length = 8;
  full.code_rotation_secs = 60;
  full.code_grace_secs = 5;
  full.video_codecs = std::vector<VideoCodec>{VideoCodec::Vp8, VideoCodec::Vp8};
  full.audio_volume = 0;
  full.background = "ff";
  ASSERT_TRUE(full.save(tmp.path()).has_value());
  EXPECT_EQ(nlohmann::ordered_json::parse(full.to_text()).dump(2) + "\n", full.to_text());
  EXPECT_EQ(Managed::read(tmp.path()), full);
}

TEST(ManagedFiles, ClearDeletesAllThreeAndStopsAtTheFirstError) {
  TempDir tmp;
  // With nothing to delete, clear() succeeds, even when the directory itself is missing.
  EXPECT_TRUE(Managed::clear(tmp.path()).has_value());
  EXPECT_TRUE(Managed::clear(tmp / "missing").has_value());

  for (auto name : {"managed.json", "managed-background.png", "managed-background.jpg"}) {
    write_text(tmp / name, "x");
  }
  ASSERT_TRUE(Managed::clear(tmp.path()).has_value());
  for (auto name : {"managed.json", "managed-background.png", "managed-background.jpg"}) {
    EXPECT_FALSE(fs::exists(tmp / name)) << name;
  }

  fs::create_directories(tmp / "managed.json/inside");  // cannot be deleted as a file
  write_text(tmp / "managed-background.png", "x");
  write_text(tmp / "managed-background.jpg", "x");
  EXPECT_FALSE(Managed::clear(tmp.path()).has_value());
  // "managed.json" is tried first, so its failure ends the call before either image is reached.
  EXPECT_TRUE(fs::exists(tmp / "managed-background.png"));
  EXPECT_TRUE(fs::exists(tmp / "managed-background.jpg"));
}

// The extension is compared exactly: "PNG" and "gif" both end up under the ".jpg" name.
TEST(ManagedFiles, StoringABackgroundKeepsOnlyOneName) {
  struct Case {
    const char* ext;
    const char* kept;
    const char* gone;
  } cases[] = {
      {"png", "managed-background.png", "managed-background.jpg"},
      {"jpg", "managed-background.jpg", "managed-background.png"},
      {"PNG", "managed-background.jpg", "managed-background.png"},
      {"gif", "managed-background.jpg", "managed-background.png"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // An image under the other name gives save_background() something to delete.
    write_text(tmp / c.gone, "old");
    ASSERT_TRUE(config::managed::save_background(tmp.path(), c.ext, "image-bytes").has_value());
    EXPECT_EQ(read_text(tmp / c.kept), "image-bytes") << c.ext;
    EXPECT_FALSE(fs::exists(tmp / c.gone)) << c.ext;
    EXPECT_EQ(config::managed::background_path(tmp.path()), tmp / c.kept);
  }

  TempDir tmp;
  // Written directly, since a successful save_background() would have deleted one of them. The PNG
  // must win.
  write_text(tmp / "managed-background.png", "p");
  write_text(tmp / "managed-background.jpg", "j");
  EXPECT_EQ(config::managed::background_path(tmp.path()), tmp / "managed-background.png");
  config::managed::remove_background(tmp.path());
  EXPECT_EQ(config::managed::background_path(tmp.path()), std::nullopt);
  config::managed::remove_background(tmp.path());  // nothing left: still quiet
}

}  // namespace
