/*
 * Tests the built-in faces in three areas: metrics against known font units, shortening, and
 * drawing into small canvases. Face::fit() works from prefix sums, so it is compared with
 * fit_by_the_letter(), a slow reference that builds and measures each candidate string. The
 * drawing tests fill a frame with one background colour and then look at which pixels changed.
 */
#include "render/text.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/text.hpp"

namespace render::text {
namespace {

// Parsed once, on first use, and shared by the tests; it can be const because measuring and
// drawing are const methods.
const Fonts& fonts() {
  static const Fonts f;
  return f;
}

// Shortening exactly as written: re-measure every candidate from the longest.
std::string fit_by_the_letter(const Face& face, std::string_view text, float size, float max) {
  if (face.width(text, size) <= max) {
    return std::string(text);
  }
  const std::size_t n = base::scalar_count(text);
  // Runs from n - 1 down to 0, so the final candidate is the ellipsis alone.
  for (std::size_t m = n; m-- > 0;) {
    std::string_view prefix = base::cut_scalars(text, m);
    while (!prefix.empty()) {
      std::size_t pos = 0, last = 0;
      char32_t c = 0;
      // Decodes from the front to find where the last scalar starts, since the prefix can hold
      // multi-byte characters; that scalar is cut off while it is white space.
      while (pos < prefix.size()) {
        last = pos;
        c = base::next_scalar(prefix, pos);
      }
      if (!base::is_white_space(c)) {
        break;
      }
      prefix = prefix.substr(0, last);
    }
    std::string candidate = std::string(prefix) + "\u2026";
    if (face.width(candidate, size) <= max) {
      return candidate;
    }
  }
  return {};
}

TEST(Face, MetricsOfTheBuiltInFaces) {
  for (const Face* face : {&fonts().regular, &fonts().bold}) {
    // The faces span 1362 units from ascender to descender, so at size 1362 one unit is one pixel
    // and the raw ascender comes back.
    EXPECT_FLOAT_EQ(face->ascent(1362), 1069);
    // "0" reaches 725 units above the baseline: ceil(725 x size / 1362).
    EXPECT_EQ(face->digit_height(100), 54);
    // 725 x 326.4 / 1362 is about 173.7, so 174 is expected.
    EXPECT_EQ(face->digit_height(326.4f), std::ceil(725 * 326.4f / 1362));
  }
  EXPECT_EQ(fonts().regular.width("", 50), 0);
  EXPECT_NEAR(fonts().regular.width("0:00", 36.48f), 53.14f, 0.01f);
}

TEST(Face, KerningComesOnlyFromTheKernTable) {
  // Both faces kern "AV" only in GPOS, which is never applied.
  for (const Face* face : {&fonts().regular, &fonts().bold}) {
    // A pair as wide as its two letters apart has had no kerning applied.
    EXPECT_FLOAT_EQ(face->width("AV", 100), face->width("A", 100) + face->width("V", 100));
    EXPECT_FLOAT_EQ(face->width("To", 100), face->width("T", 100) + face->width("o", 100));
  }
}

TEST(Face, FitCases) {
  const Face& face = fonts().regular;
  const float size = 40;
  // Used as a limit that the shortened text meets exactly, which checks that fit() accepts
  // equality.
  const float word = face.width("Boardroom\u2026", size);
  struct Case {
    std::string text;
    float max;
    std::string want;
  };
  const Case cases[] = {
      {"Room  ", 1000, "Room  "},                   // fits: kept byte for byte, trailing spaces too
      {"Boardroom East", word, "Boardroom\u2026"},  // the space before the cut goes
      {"Boardroom East", face.width("Boardroom East", size), "Boardroom East"},  // exact width
      {"Boardroom", face.width("\u2026", size) - 0.01f, ""},
      {"", -1, ""},
      {"A \u00a0\u3000B", face.width("A\u2026", size), "A\u2026"},  // Unicode white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(face.fit(c.text, size, c.max), c.want);
  }
}

TEST(Face, FitAgreesWithMeasuringEveryCandidate) {
  // A fixed seed repeats the same cases from run to run.
  std::mt19937 rng(42);
  // Mixes one-byte and multi-byte characters, several kinds of white space, the ellipsis itself
  // and the byte 0xff, which is not valid UTF-8, so that both methods have to split odd text
  // alike.
  const std::string_view pieces[] = {"a",      "W",   " ",    "  ", "\u00e9", "\u2026",
                                     "\u3000", "xyz", "\xff", "\t", "Mm",     "\U0001F600"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution(0, 30)(rng);
    for (int i = 0; i < n; ++i) {
      text += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(rng)];
    }
    // Negative limits are included so that cases occur where not even empty text fits.
    const float max = std::uniform_real_distribution(-5.0f, 400.0f)(rng);
    SCOPED_TRACE(testing::Message() << base::quote(text) << " in " << max);
    for (const Face* face : {&fonts().regular, &fonts().bold}) {
      ASSERT_EQ(face->fit(text, 24, max), fit_by_the_letter(*face, text, 24, max));
    }
  }
}

TEST(Face, FitOfAHugeNameIsCorrect) {
  const std::string name(65000, 'm');
  const std::string out = fonts().regular.fit(name, 30, 500);
  EXPECT_LE(fonts().regular.width(out, 30), 500);
  // The reference gets only 100 characters because it re-measures the text for each candidate. The
  // results can match because the cut falls long before the 100th "m".
  EXPECT_EQ(out, fit_by_the_letter(fonts().regular, name.substr(0, 100), 30, 500));
}

// canvas refers to the pixels vector of the same object, so a copied Frame would still draw into
// the original.
struct Frame {
  Frame(std::size_t w, std::size_t h) : pixels(w * h, 0x00102030) { canvas = {pixels, w, h}; }
  std::vector<std::uint32_t> pixels;
  draw::Canvas canvas;
  bool untouched() const {
    return std::all_of(pixels.begin(), pixels.end(), [](auto p) { return p == 0x00102030; });
  }
};

TEST(Face, DrawPassReturnsThePenAndDrawsInsideTheCanvas) {
  const Face& face = fonts().bold;
  Frame f(200, 60);
  EXPECT_EQ(face.draw_pass(f.canvas, "", {255, 255, 255}, 40, 7.5f, 40, 1), 7.5f);
  EXPECT_TRUE(f.untouched());
  const float end = face.draw_pass(f.canvas, "H0", {255, 255, 255}, 40, 10.25f, 40, 1);
  EXPECT_NEAR(end, 10.25f + face.width("H0", 40), 1e-3);
  EXPECT_FALSE(f.untouched());
  // Full coverage inside the stem of the H gives exactly the colour.
  EXPECT_EQ(f.pixels[30 * 200 + 14], 0x00FFFFFFu);
}

TEST(Face, DrawPassOutsideOrInvisibleChangesNothing) {
  const Face& face = fonts().regular;
  struct Case {
    float x, y, alpha;
  };
  // In order: left of the canvas, right of it, above it, below it, and inside it with alpha 0.
  const Case cases[] = {{-500, 30, 1}, {300, 30, 1}, {10, -50, 1}, {10, 200, 1}, {10, 30, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " alpha " << c.alpha);
    Frame f(120, 60);
    face.draw_pass(f.canvas, "Hello", {255, 255, 255}, 30, c.x, c.y, c.alpha);
    EXPECT_TRUE(f.untouched());
  }
}

TEST(Face, GlyphsStraddlingTheEdgeAreClippedPerPixel) {
  Frame f(20, 20);
  // The pen starts left of the canvas and the baseline lies below its bottom edge, so glyph boxes
  // are cut. Alpha 2 makes half-covered pixels fully white.
  fonts().bold.draw_pass(f.canvas, "WW", {255, 255, 255}, 40, -10, 25, 2.0f);
  EXPECT_FALSE(f.untouched());
  for (auto p : f.pixels) {
    // The background's blue byte is 0x30, and blending towards white can only raise it.
    ASSERT_TRUE(p == 0x00102030 || (p & 0xFF) >= 0x30);  // only whiter, never garbage
  }
}

}  // namespace
}  // namespace render::text
