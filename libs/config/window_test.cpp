/*
 * Saves window states to `window.json` in a temporary directory, loads them back, and feeds the
 * loader hand-written texts. The first test pins the exact file layout, the second what the loader
 * tolerates, and the third what makes it return nothing. The last two go through `load_text`,
 * which also checks on each call that loading left the file as it was.
 */
#include "config/window.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/testing/support.hpp"

namespace {

using config::WindowState;
using config::testing::read_text;
using config::testing::TempDir;
using config::testing::write_text;
namespace fs = std::filesystem;

std::optional<WindowState> load_text(std::string_view text) {
  TempDir tmp;
  write_text(tmp / "window.json", text);
  auto got = WindowState::load(tmp.path());
  EXPECT_EQ(read_text(tmp / "window.json"), text);  // never rewritten by a load
  return got;
}

TEST(WindowState, SavesEveryKeyAndLoadsBackEqual) {
  // The middle state holds the largest 32-bit width, and the last one both ends of the int range.
  // The lowest int is spelled as a subtraction because 2147483648 doesn't fit an int before the
  // minus applies.
  const WindowState states[] = {
      {std::nullopt, 800, 600, std::nullopt, false, false},
      {std::pair{-1200, 40}, 4294967295u, 0, "DELL U2720Q \"left\"", true, true},
      {std::pair{-2147483647 - 1, 2147483647}, 1, 2, "", false, true},
  };
  for (const auto& w : states) {
    TempDir tmp;
    ASSERT_TRUE(w.save(tmp / "new").has_value());
    const std::string text = read_text(tmp / "new/window.json");
    // `ordered_json` keeps keys in file order, so re-dumping pins the two-space indent and the
    // final newline without sorting the keys.
    EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(2) + "\n", text);
    std::vector<std::string> keys;
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (auto& [k, v] : parsed.items()) {
      keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"position", "width", "height", "monitor",
                                              "fullscreen", "maximized"}));
    EXPECT_FALSE(fs::exists(tmp / "new/window.json.tmp"));
    EXPECT_EQ(WindowState::load(tmp / "new"), w);
  }
  WindowState none{std::nullopt, 1, 1, std::nullopt, false, false};
  EXPECT_NE(none.to_text().find("\"position\": null"), std::string::npos);
  EXPECT_NE(none.to_text().find("\"monitor\": null"), std::string::npos);
}

TEST(WindowState, OptionalMembersMayBeAbsentAndUnknownOnesAreSkipped) {
  // An unknown key may even appear twice with different types; a repeated known key such as
  // `width` is a fault in the next test.
  auto w = load_text(
      "{\"width\": 10, \"height\": 20, \"fullscreen\": true, \"maximized\": false, "
      "\"extra\": {\"a\": [1]}, \"extra\": 1}");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, (WindowState{std::nullopt, 10, 20, std::nullopt, true, false}));
  auto nulls = load_text(
      "{\"position\": null, \"monitor\": null, \"width\": 10, \"height\": 20, "
      "\"fullscreen\": false, \"maximized\": true}");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, (WindowState{std::nullopt, 10, 20, std::nullopt, false, true}));
}

TEST(WindowState, AnyFaultMeansNoState) {
  const std::string tail = "\"width\": 1, \"height\": 2, \"fullscreen\": false";
  // Numbers sit one past their limits: 2147483648 for an int position, 4294967296 for an unsigned
  // width. The last text opens 5001 brackets and closes one.
  for (const std::string& text : std::vector<std::string>{
           "{" + tail + "}",  // maximized missing
           "{\"position\": [1], " + tail + ", \"maximized\": false}",
           "{\"position\": [1, 2, 3], " + tail + ", \"maximized\": false}",
           "{\"position\": [1, 2147483648], " + tail + ", \"maximized\": false}",
           "{\"position\": [1.5, 2], " + tail + ", \"maximized\": false}",
           "{\"position\": {\"x\": 1}, " + tail + ", \"maximized\": false}",
           "{\"width\": -1, \"height\": 2, \"fullscreen\": false, \"maximized\": false}",
           "{\"width\": 4294967296, \"height\": 2, \"fullscreen\": false, \"maximized\": false}",
           "{\"monitor\": 5, " + tail + ", \"maximized\": false}",
           "{\"width\": 1, " + tail + ", \"maximized\": false}",
           "{" + tail + ", \"maximized\": 0}",
           "{" + tail + ", \"maximized\": false} x",
           "{\"monitor\": \"\xff\", " + tail + ", \"maximized\": false}",
           "",
           "[" + std::string(5000, '[') + "]",
       }) {
    EXPECT_EQ(load_text(text), std::nullopt) << text.substr(0, 80);
  }
  TempDir tmp;
  EXPECT_EQ(WindowState::load(tmp.path()), std::nullopt);
}

}  // namespace
