/*
 * Checks the end button and the notice by their measurements and by the pixels they leave on a
 * black buffer. Expected widths come from the same fonts the widgets use, so the tests hold the
 * layout rules and not the font's own numbers. Buffers start at zero, which lets a non-zero pixel
 * stand for a drawn one.
 */
#include <gtest/gtest.h>

#include "render/end_button.hpp"
#include "render/notice.hpp"

namespace render {
namespace {

// Rows y0 up to but not including y1. With nothing drawn y0 stays at SIZE_MAX and y1 at 0.
struct Box {
  std::size_t y0 = SIZE_MAX, y1 = 0;
};

Box rows_drawn(const std::vector<std::uint32_t>& f, std::size_t w) {
  Box b;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != 0) {
      b.y0 = std::min(b.y0, i / w), b.y1 = std::max(b.y1, i / w + 1);
    }
  }
  return b;
}

TEST(EndButton, GeometryFollowsTheWindowUnit) {
  const end_button::EndButton button;
  const text::Fonts fonts;
  struct Case {
    float w, h, size, y;
  };
  // The text size is 1.4 units but at least 14, and the pill's middle lies at a twentieth of the
  // height: 1080 / 20 - 26.88 = 27.12.
  const Case cases[] = {
      {1920, 1080, 26.88f, 27.12f}, {640, 360, 14, 4}, {1280, 720, 17.92f, 18.08f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const auto r = button.rect(c.w, c.h);
    EXPECT_FLOAT_EQ(r.height, 2 * c.size);
    EXPECT_FLOAT_EQ(r.y, c.y);
    EXPECT_FLOAT_EQ(r.width, fonts.bold.width("End session", c.size) + 2.4f * c.size);
    EXPECT_FLOAT_EQ(r.x, (c.w - r.width) / 2);
  }
}

TEST(EndButton, HoverChangesOnlyThePill) {
  const end_button::EndButton button;
  std::vector<std::uint32_t> plain(640 * 360), hovered(640 * 360);
  button.draw(plain, 640, 360, false);
  button.draw(hovered, 640, 360, true);
  const auto r = button.rect(640, 360);
  int white = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const float x = float(i % 640), y = float(i / 640);
    // Pixels touching the pill's edge are left out, as they may be partly covered.
    if (x + 1 < r.x || x > r.x + r.width || y + 1 < r.y || y > r.y + r.height) {
      ASSERT_EQ(plain[i], 0u);
      ASSERT_EQ(hovered[i], 0u);
    }
    if (plain[i] == 0x00FFFFFF) {
      ++white;
      EXPECT_EQ(hovered[i], 0x00FFFFFFu);  // the label stays white
    }
  }
  // Without this the label check above could pass with no white pixel found.
  EXPECT_GT(white, 20);
  // Above the label: (200, 40, 40) at weight trunc(0.95 x 256) = 243 over black.
  EXPECT_EQ(hovered[std::size_t(r.y + 2) * 640 + std::size_t(r.x + r.width / 2)], 0x00BD2525u);
  EXPECT_EQ(plain[std::size_t(r.y + 2) * 640 + std::size_t(r.x + r.width / 2)], 0x00111111u);
}

TEST(Notice, PillSitsAboveTheBottomTwelfth) {
  const notice::Notice notice;
  std::vector<std::uint32_t> f(1920 * 1080);
  notice.draw(f, 1920, 1080, "Reconnecting to Alex\u2026");
  // Size 30.72: pill 67.584 high with its bottom at 1080 - 90 = 990.
  const Box b = rows_drawn(f, 1920);
  // The top is at 990 - 67.584 = 922.416, so row 922 is the first one touched, and only in part.
  EXPECT_EQ(b.y0, 922u);
  EXPECT_EQ(b.y1, 990u);
  std::vector<std::uint32_t> tiny(40 * 20);
  notice.draw(tiny, 40, 20, "Hi");
  EXPECT_EQ(rows_drawn(tiny, 40).y0, 0u);  // the pill is taller than 12/11 of the window
}

TEST(Notice, ShortensFromTheEndUntilItFits) {
  const notice::Notice notice;
  const text::Fonts fonts;
  const std::string name(500, 'n');
  const std::string text = "Reconnecting to " + name + "\u2026";
  const std::string out = notice.shortened(text, 640, 360);
  const float room = 0.9f * 640 - 2.4f * 14;
  ASSERT_TRUE(out.ends_with("\u2026"));
  EXPECT_LE(fonts.regular.width(out, 14), room);
  // One character more would not have fitted.
  const std::string longer = text.substr(0, out.size() - 3 + 1) + "\u2026";
  EXPECT_GT(fonts.regular.width(longer, 14), room);
  // At 10 x 10 the room is 9 - 33.6, below zero, so no text fits and only the character limits
  // decide.
  EXPECT_EQ(notice.shortened("WW", 10, 10), "WW");        // under 3 characters: never cut
  EXPECT_EQ(notice.shortened("WWW", 10, 10), "W\u2026");  // at least one character kept
  EXPECT_EQ(notice.shortened("Short", 640, 360), "Short");
}

}  // namespace
}  // namespace render
