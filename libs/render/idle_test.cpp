/*
 * Checks the idle screen at three levels: the text helpers as plain strings, idle_layout as sizes
 * and positions in pixels, and IdleScreen::draw as finished pixels. The tests fill an IdleContent,
 * pass it on and compare the result with fixed numbers or with widths measured by the same fonts.
 * The layout tests share one set of fonts, while the drawing tests make their own IdleScreen,
 * because a screen keeps its composed background from one draw to the next.
 */
#include "render/idle.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace render {
namespace {

// Built on the first call and kept for the rest of the run, so callers may hold the reference.
const text::Fonts& fonts() {
  static const text::Fonts f;
  return f;
}

// With the unit u = 19.2 the margin is 3.5u, the notice 2.2u, prompt and address 2.8u, the code
// 17u and the hints 2u. The code has 1920 - 2 x 67.2 = 1785.6 pixels of room, so it keeps its full
// size.
TEST(IdleLayout, At1920x1080) {
  IdleContent c;
  c.code = "123456";
  c.host = "192.0.2.10";
  c.hint = 2;
  c.download_port = 8080;
  const IdleLayout l = idle_layout(fonts(), 1920, 1080, c);
  EXPECT_FLOAT_EQ(l.unit, 19.2f);
  EXPECT_FLOAT_EQ(l.margin, 67.2f);
  EXPECT_FLOAT_EQ(l.shadow, 2.304f);
  EXPECT_FLOAT_EQ(l.room_size, 96);
  EXPECT_NEAR(l.room_baseline, 142.548, 1e-3);
  EXPECT_FLOAT_EQ(l.notice_size, 42.24f);
  EXPECT_FLOAT_EQ(l.prompt_size, 53.76f);
  EXPECT_FLOAT_EQ(l.code_size, 326.4f);  // "123 456" is 884.8 wide: no shrinking
  EXPECT_FLOAT_EQ(l.countdown_size, 36.48f);
  EXPECT_FLOAT_EQ(l.ring_thickness, 11.52f);
  EXPECT_FLOAT_EQ(l.ring_radius, 65.28f);  // 3.4u wins over "0:00"
  EXPECT_NEAR(l.block_height, 481.155, 1e-3);
  EXPECT_NEAR(l.top, 270.622, 1e-3);
  EXPECT_NEAR(l.prompt_baseline, 312.817, 1e-3);
  EXPECT_NEAR(l.code_baseline, 544.417, 1e-3);
  EXPECT_NEAR(l.ring_y, 686.497, 1e-3);
  EXPECT_FLOAT_EQ(l.address_size, 53.76f);
  EXPECT_FLOAT_EQ(l.address_baseline, 1012.8f);
  EXPECT_FLOAT_EQ(l.hint_size, 38.4f);
  ASSERT_EQ(l.hint_baselines.size(), 2u);
  // The last hint sits nearest the address line; the one before it is 53.76 higher, 1.4 times the
  // hint size.
  EXPECT_NEAR(l.hint_baselines[1], 947.565, 1e-3);
  EXPECT_NEAR(l.hint_baselines[0], 893.805, 1e-3);
  EXPECT_EQ(l.grouped_code, "123 456");
  EXPECT_EQ(l.countdown, "0:00");
}

TEST(IdleLayout, UnitAndPixelFloors) {
  struct Case {
    float w, h, unit, notice, countdown, hint, prompt, address, thickness, shadow;
  };
  // The unit is the smaller of w / 100 and h / 56.25, so 1000 x 600 is bound by its width and 2560
  // x 1080 by its height. At 300 x 200 the unit is 3 and the floors take over: prompt and address,
  // both 2.8u = 8.4, stop at 13 and 12.
  const Case cases[] = {
      {1280, 720, 12.8f, 28.16f, 24.32f, 25.6f, 35.84f, 35.84f, 7.68f, 1.536f},
      {1000, 1080, 10, 22, 19, 20, 28, 28, 6, 1.2f},
      {1000, 600, 10, 22, 19, 20, 28, 28, 6, 1.2f},
      {2560, 1080, 19.2f, 42.24f, 36.48f, 38.4f, 53.76f, 53.76f, 11.52f, 2.304f},
      {640, 360, 6.4f, 14.08f, 12.16f, 12.8f, 17.92f, 17.92f, 3.84f, 1},
      {300, 200, 3, 11, 11, 11, 13, 12, 2, 1},
  };
  IdleContent c;
  c.code = "1234";
  c.host = "h";
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << "x" << k.h);
    const IdleLayout l = idle_layout(fonts(), k.w, k.h, c);
    EXPECT_FLOAT_EQ(l.unit, k.unit);
    EXPECT_FLOAT_EQ(l.notice_size, k.notice);
    EXPECT_FLOAT_EQ(l.countdown_size, k.countdown);
    EXPECT_FLOAT_EQ(l.hint_size, k.hint);
    EXPECT_FLOAT_EQ(l.prompt_size, k.prompt);
    EXPECT_FLOAT_EQ(l.address_size, k.address);
    EXPECT_FLOAT_EQ(l.ring_thickness, k.thickness);
    EXPECT_FLOAT_EQ(l.shadow, k.shadow);
    EXPECT_FLOAT_EQ(l.room_size, 5 * k.unit);  // no floor
    EXPECT_GE(l.top, 10.5f * k.unit - 1e-3f);
  }
}

// At 400 x 225 the unit is 4 and the address would start at its floor of 12, as 2.8 x 4 is only
// 11.2. Fitting the width comes after the floor and may go below it. The fitted lines must fill
// the room to within 0.05, so shrinking too far fails as well.
TEST(IdleLayout, WideCodesAndAddressesShrinkInsteadOfBeingCut) {
  IdleContent c;
  c.code = "123456789012";
  c.host = "a-very-long-host-name.rooms.example.org";
  const std::vector<std::string> more = {"192.0.2.10", "198.51.100.7", "203.0.113.99"};
  c.more_hosts = more;
  const IdleLayout l = idle_layout(fonts(), 400, 225, c);
  const float room = 400 - 2 * l.margin;
  EXPECT_LT(l.code_size, 17 * l.unit);
  EXPECT_NEAR(fonts().bold.width(l.grouped_code, l.code_size), room, 0.05f);
  EXPECT_LT(l.address_size, 12.0f);
  EXPECT_NEAR(fonts().regular.width(l.address_line, l.address_size), room, 0.05f);
}

// Groups are of three with the remainder last. Four digits stay whole and eight split into two
// fours, where a plain rule of three would give "123 456 78".
TEST(IdleText, CodeGroups) {
  const std::pair<std::string, std::string> cases[] = {
      {"1234", "1234"},
      {"12345", "123 45"},
      {"123456", "123 456"},
      {"1234567", "123 456 7"},
      {"12345678", "1234 5678"},
      {"123456789", "123 456 789"},
      {"1234567890", "123 456 789 0"},
      {"", ""},
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(group_code(code), want);
  }
}

// Seconds are padded to two digits, minutes are not, and minutes run on past an hour instead of
// starting an hour field.
TEST(IdleText, Countdown) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0:00"}, {9, "0:09"}, {65, "1:05"}, {600, "10:00"}, {6000, "100:00"}};
  for (const auto& [secs, want] : cases) {
    EXPECT_EQ(countdown_text(secs), want);
  }
}

// A host with a colon gets brackets only when a port follows, as the port's own colon would
// otherwise be ambiguous. One IdleContent is changed step by step, so the order of the checks
// matters.
TEST(IdleText, AddressLine) {
  const std::vector<std::string> more = {"192.0.2.10", "fe80::1"};
  IdleContent c;
  c.host = "2001:db8::1";
  EXPECT_EQ(address_line(c), "2001:db8::1");
  c.show_port = true;
  c.control_port = 47800;
  EXPECT_EQ(address_line(c), "[2001:db8::1]:47800");
  c.more_hosts = more;
  EXPECT_EQ(address_line(c),
            "[2001:db8::1]:47800   \u00b7   192.0.2.10:47800   \u00b7   [fe80::1]:47800");
}

TEST(IdleText, HintLines) {
  const std::string enter = "Enter this address in the app to connect";
  const std::vector<std::string> v6_first = {"fe80::1", "192.0.2.20"};
  const std::vector<std::string> all_v6 = {"fe80::1", "fe80::2"};
  struct Case {
    const char* name;
    std::uint8_t hint;
    std::optional<std::uint16_t> port;
    bool show_port;
    // A view that owns nothing: the vectors behind it are declared before the cases and outlive
    // them.
    std::span<const std::string> more;
    std::vector<std::string> want;
  };
  // The single combined line appears with port 80 and no control port on show, when the address on
  // screen also works in a browser. Otherwise the link has its own line, with ":80" left out. When
  // more_hosts is given, the link takes its first entry without a colon, else its first entry in
  // brackets, and not host.
  const Case cases[] = {
      {"no hint", 0, 80, false, {}, {}},
      {"no download page", 2, std::nullopt, false, {}, {enter}},
      {"port 80, kind 1",
       1,
       80,
       false,
       {},
       {"Open this address in a browser to get the app, or enter it in the app to connect"}},
      {"port 80, kind 2",
       2,
       80,
       false,
       {},
       {"Open this address in a browser to share or get the app, or enter it in the app to "
        "connect"}},
      {"port 80 with the control port shown",
       1,
       80,
       true,
       {},
       {enter, "To get the app, open http://192.0.2.10 in a browser"}},
      {"other port",
       2,
       8080,
       false,
       {},
       {enter, "To share or get the app, open http://192.0.2.10:8080 in a browser"}},
      {"link host: first without a colon",
       1,
       8080,
       false,
       v6_first,
       {enter, "To get the app, open http://192.0.2.20:8080 in a browser"}},
      {"link host: all IPv6",
       1,
       80,
       true,
       all_v6,
       {enter, "To get the app, open http://[fe80::1] in a browser"}},
      {"IPv6 with port",
       2,
       8080,
       false,
       all_v6,
       {enter, "To share or get the app, open http://[fe80::1]:8080 in a browser"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IdleContent c;
    c.host = "192.0.2.10";
    c.hint = k.hint;
    c.download_port = k.port;
    c.show_port = k.show_port;
    c.more_hosts = k.more;
    EXPECT_EQ(hint_lines(c), k.want);
  }
}

// Pixels are 0x00RRGGBB in rows without gaps. at() checks no bounds, and contains() wants the
// exact value, so a colour blended at an edge does not count.
struct Frame {
  Frame(std::size_t w, std::size_t h) : pixels(w * h), width(w), height(h) {}
  std::uint32_t at(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
  bool contains(std::uint32_t v) const {
    return std::find(pixels.begin(), pixels.end(), v) != pixels.end();
  }
  std::vector<std::uint32_t> pixels;
  std::size_t width, height;
};

TEST(IdleScreen, ErrorReplacesTheCodeBlockInTheWarningColour) {
  struct Case {
    draw::Rgb text;
    std::uint32_t warning;
  };
  // The warning colour follows the text colour: dark red with dark text, light red with white.
  const Case cases[] = {{{20, 20, 20}, 0x00AA0000}, {{255, 255, 255}, 0x00FF5A5A}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.warning);
    IdleScreen screen;
    IdleContent c;
    c.error = "Media port 47802 is in use";
    // Filled in so that a code block drawn despite the error would show up in the rows checked
    // below.
    c.code = "123456";
    c.host = "192.0.2.10";
    c.hint = 1;
    c.progress = 1;
    c.text_color = k.text;
    c.background_color = {0, 90, 0};
    Frame f(640, 360);
    screen.draw(f.pixels, f.width, f.height, c);
    EXPECT_TRUE(f.contains(k.warning));
    // Below the message nothing is drawn: no ring, address line or hints.
    for (std::size_t y = 220; y < 360; ++y) {
      for (std::size_t x = 0; x < 640; ++x) {
        ASSERT_EQ(f.at(x, y), 0x00005A00u) << x << "," << y;
      }
    }
  }
}

TEST(IdleScreen, ComposesTheBackgroundOnceAndOverItsColour) {
  IdleScreen screen;
  // Red at half alpha over (0, 0, 100): floor((200*128)/255) and floor(100*127/255).
  image::Image img{4, 3, {}};
  for (int i = 0; i < 12; ++i) {
    // The bytes are blue, green, red, alpha.
    img.pixels.insert(img.pixels.end(), {0, 0, 200, 128});
  }
  screen.background = background::Background{img, std::nullopt};
  IdleContent c;
  c.code = "1234";
  c.background_color = {0, 0, 100};
  Frame f(320, 180);
  screen.draw(f.pixels, f.width, f.height, c);
  EXPECT_EQ(f.at(2, 2), (100u << 16) | 49u);
  ASSERT_TRUE(screen.background->composed.has_value());
  const auto* cached = screen.background->composed->pixels.data();
  screen.draw(f.pixels, f.width, f.height, c);
  EXPECT_EQ(screen.background->composed->pixels.data(), cached);  // not rebuilt
  // The composed picture depends on the colour beneath it, so a new colour must rebuild it: over
  // black the blue part falls from 49 to 0 while red stays at 100.
  c.background_color = {0, 0, 0};
  screen.draw(f.pixels, f.width, f.height, c);
  EXPECT_EQ(f.at(2, 2), 100u << 16);
  EXPECT_EQ(screen.background->composed->color, (draw::Rgb{0, 0, 0}));
}

TEST(IdleScreen, AnUnscalableBackgroundLeavesThePlainColour) {
  IdleScreen screen;
  // A 10 x 10 picture needs 400 bytes and this one has 4, so it cannot be scaled.
  screen.background =
      background::Background{image::Image{10, 10, std::vector<std::uint8_t>(4)}, std::nullopt};
  IdleContent c;
  c.code = "1234";
  c.background_color = {1, 2, 3};
  Frame f(320, 180);
  screen.draw(f.pixels, f.width, f.height, c);
  EXPECT_EQ(f.at(2, 2), 0x00010203u);
  EXPECT_FALSE(screen.background->composed.has_value());
}

}  // namespace
}  // namespace render
