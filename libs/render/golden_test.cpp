// Every golden scene drawn now must match its committed PNG within a small
// tolerance (rounding may differ between optimisation levels).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "render/image.hpp"
#include "render/testing/scenes.hpp"

namespace render {
namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Golden, EveryScene_MatchesItsCommittedPicture) {
  for (const auto& scene : testing::scenes()) {
    SCOPED_TRACE(scene.name);
    const auto bytes = read_file(std::string(MV_RENDER_TESTDATA) + "/" + scene.name + ".png");
    ASSERT_FALSE(bytes.empty()) << "fixture missing; run render_preview " MV_RENDER_TESTDATA;
    const auto want = image::decode(bytes);
    ASSERT_TRUE(want.has_value()) << want.error().text();
    ASSERT_EQ(want->width, scene.width);
    ASSERT_EQ(want->height, scene.height);
    const auto frame = testing::draw_scene(scene);
    std::size_t off = 0;
    int worst = 0;
    for (std::size_t i = 0; i < frame.size(); ++i) {
      const std::uint8_t* w = &want->pixels[i * 4];
      const int d = std::max({std::abs(int(frame[i] >> 16 & 0xFF) - w[0]),
                              std::abs(int(frame[i] >> 8 & 0xFF) - w[1]),
                              std::abs(int(frame[i] & 0xFF) - w[2])});
      worst = std::max(worst, d);
      off += d > 2 ? 1 : 0;
    }
    // At most 0.05 % of the pixels may differ by more than 2 levels.
    EXPECT_LE(off * 2000, frame.size()) << "worst channel difference " << worst;
  }
}

// The window's buffer is not cleared between frames: whatever it held must
// not show through any scene.
TEST(Golden, EveryScene_SetsEveryPixel) {
  for (const auto& scene : testing::scenes()) {
    SCOPED_TRACE(scene.name);
    const auto from_black = testing::draw_scene(scene);
    const auto from_stale = testing::draw_scene(scene, 0x00D0A0F0);
    EXPECT_TRUE(from_stale == from_black);
  }
}

}  // namespace
}  // namespace render
