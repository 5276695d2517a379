/*
 * Measures, shortens and rasterises UTF-8 text with two fonts linked into the program, using
 * stb_truetype, whose implementation is compiled into this source file. Measuring and drawing both
 * begin with Face::glyphs(), which decodes the text into glyph ids, and both add up advances and
 * kerning as integers in font units. Pixels appear only when such a sum is multiplied by scale(),
 * so rounding does not build up along a line.
 */
#include "render/text.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

extern "C" {
// Each font is a pair of symbols marking its first byte and the byte after its last; Fonts builds
// its spans from them.
extern const std::uint8_t mv_render_noto_regular[];
extern const std::uint8_t mv_render_noto_regular_end[];
extern const std::uint8_t mv_render_noto_bold[];
extern const std::uint8_t mv_render_noto_bold_end[];
}

namespace render::text {
namespace {

constexpr char32_t kEllipsis = U'\u2026';
constexpr std::string_view kEllipsisUtf8 = "\u2026";

}  // namespace

// ids and white have one entry per scalar value; offsets has one more.
struct Face::Glyphs {
  std::vector<int> ids;
  std::vector<std::size_t> offsets;  // byte offset of each scalar, plus the end
  std::vector<std::uint8_t> white;
};

// stb_truetype keeps a pointer to the font bytes instead of copying them, so the data must outlive
// the Face.
Face::Face(std::span<const std::uint8_t> data) : info_(std::make_unique<stbtt_fontinfo>()) {
  base::check(!data.empty() && stbtt_InitFont(info_.get(), data.data(), 0) != 0, "render",
              "a built-in font does not parse");
  int line_gap = 0;
  stbtt_GetFontVMetrics(info_.get(), &ascender_, &descender_, &line_gap);
  // scale() divides by this difference, so it has to be positive.
  base::check(ascender_ - descender_ > 0, "render", "a built-in font has no vertical extent");
  has_kern_ = info_->kern != 0;
  ellipsis_glyph_ = stbtt_FindGlyphIndex(info_.get(), static_cast<int>(kEllipsis));
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the full
// stbtt_fontinfo type, which the header only declares.
Face::~Face() = default;
Face::Face(Face&&) noexcept = default;
Face& Face::operator=(Face&&) noexcept = default;

float Face::scale(float size) const { return size / static_cast<float>(ascender_ - descender_); }

// Calls an stb_truetype internal, since the public kerning function would use GPOS when the font
// has it. The internal is reachable because the implementation is compiled in above.
int Face::kern(int left, int right) const {
  // The kern table only: GPOS kerning is deliberately never applied.
  return has_kern_ ? stbtt__GetGlyphKernInfoAdvance(info_.get(), left, right) : 0;
}

Face::Glyphs Face::glyphs(std::string_view text) const {
  Glyphs out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    out.offsets.push_back(pos);
    // next_scalar moves pos past the scalar it decodes, which is what ends the loop; the offset
    // must therefore be stored first.
    const char32_t c = base::next_scalar(text, pos);
    out.ids.push_back(stbtt_FindGlyphIndex(info_.get(), static_cast<int>(c)));
    out.white.push_back(base::is_white_space(c) ? 1 : 0);
  }
  // The closing offset makes bytes(count()) the full length and gives empty text one entry, so
  // count() is 0 there.
  out.offsets.push_back(text.size());
  return out;
}

// One pass builds running sums. For "AB", units_[2] is advance(A) + kern(A, B) + advance(B), and
// ellipsis_[2] is kern(B, …) + advance(…). Entry 0 stands for the empty prefix, where the ellipsis
// has no left neighbour to kern with.
Prefixes Face::prefixes(std::string_view text, float size) const {
  Glyphs g = glyphs(text);
  Prefixes p;
  p.scale_ = scale(size);
  p.offsets_ = std::move(g.offsets);
  p.white_ = std::move(g.white);
  const std::size_t n = g.ids.size();
  p.units_.assign(n + 1, 0);
  p.ellipsis_.assign(n + 1, 0);
  int ellipsis_advance = 0;
  stbtt_GetGlyphHMetrics(info_.get(), ellipsis_glyph_, &ellipsis_advance, nullptr);
  p.ellipsis_[0] = ellipsis_advance;
  for (std::size_t i = 0; i < n; ++i) {
    int advance = 0;
    stbtt_GetGlyphHMetrics(info_.get(), g.ids[i], &advance, nullptr);
    const int pair = i == 0 ? 0 : kern(g.ids[i - 1], g.ids[i]);
    p.units_[i + 1] = p.units_[i] + advance + pair;
    p.ellipsis_[i + 1] = kern(g.ids[i], ellipsis_glyph_) + ellipsis_advance;
  }
  return p;
}

float Prefixes::width_with_ellipsis(std::size_t m) const {
  return static_cast<float>(units_[m] + ellipsis_[m]) * scale_;
}

float Face::width(std::string_view text, float size) const { return prefixes(text, size).width(); }

std::string Face::fit(std::string_view text, float size, float max_width) const {
  const Prefixes p = prefixes(text, size);
  if (p.width() <= max_width) {
    return std::string(text);
  }
  // Empty text has width 0 and gets here only if max_width is negative; returning now keeps n - 1
  // below from wrapping.
  if (p.count() == 0) {
    return {};
  }
  // Candidates from the longest down, each the prefix with its trailing white
  // space removed; prefix sums make every candidate O(1), so a huge name costs
  // one pass instead of one re-measure per character.
  const std::size_t n = p.count();
  std::size_t trimmed = n - 1;
  // m counts down from n - 1 to 0, and trimmed only ever shrinks, so trimming costs linear time in
  // total. In "Boardroom East", m = 10 ends in the space, so trimmed drops to 9 and the candidate
  // is "Boardroom…". The last candidate is the ellipsis alone.
  for (std::size_t m = trimmed + 1; m-- > 0;) {
    trimmed = std::min(trimmed, m);
    while (trimmed > 0 && p.white(trimmed - 1)) {
      --trimmed;
    }
    if (p.width_with_ellipsis(trimmed) <= max_width) {
      std::string out(text.substr(0, p.bytes(trimmed)));
      out += kEllipsisUtf8;
      return out;
    }
  }
  return {};
}

float Face::digit_height(float size) const {
  const float k = scale(size);
  const int zero = stbtt_FindGlyphIndex(info_.get(), '0');
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Only asks whether "0" has an outline; the scaled ascender stands in if it has none.
  if (!stbtt_GetGlyphBox(info_.get(), zero, &x0, &y0, &x1, &y1)) {
    return static_cast<float>(ascender_) * k;
  }
  stbtt_GetGlyphBitmapBoxSubpixel(info_.get(), zero, k, k, 0, 0, &x0, &y0, &x1, &y1);
  // Bitmap boxes count y downwards from the baseline and are rounded outwards, so -y0 is the
  // height rounded up: 53.2 pixels give 54.
  return static_cast<float>(-y0);
}

float Face::ascent(float size) const { return static_cast<float>(ascender_) * scale(size); }

float Face::draw_pass(draw::Canvas& canvas, std::string_view text, draw::Rgb color, float size,
                      float x, float y, float alpha) const {
  // Written as !(size > 0) so that a NaN size is turned away too.
  if (!std::isfinite(x) || !std::isfinite(y) || !(size > 0.0f)) {
    return x;
  }
  const Glyphs g = glyphs(text);
  const float k = scale(size);
  // The rasteriser takes the fraction and the box takes the whole part. floor keeps the fraction
  // non-negative above the canvas too: -0.25 splits into -1 and 0.75.
  const double base_y = std::floor(double{y});
  const float shift_y = static_cast<float>(double{y} - base_y);
  std::int64_t units = 0;
  std::vector<std::uint8_t> coverage;
  // Weight of each coverage byte, computed exactly as the blend rule does:
  // trunc(min(c / 255 x alpha, 1) x 256), 0 when not positive.
  std::uint32_t weights[256];
  // With alpha 0.5 full coverage weighs 128; with alpha 2 a coverage of 128 already reaches the
  // cap of 256.
  for (int c = 0; c < 256; ++c) {
    const float a = static_cast<float>(c) / 255.0f * alpha;
    weights[c] = a > 0.0f ? static_cast<std::uint32_t>(std::min(a, 1.0f) * 256.0f) : 0;
  }
  const std::uint32_t packed = color.pixel();
  for (std::size_t i = 0; i < g.ids.size(); ++i) {
    const int id = g.ids[i];
    if (i > 0) {
      units += kern(g.ids[i - 1], id);
    }
    const float pen = x + static_cast<float>(units) * k;
    int advance = 0;
    stbtt_GetGlyphHMetrics(info_.get(), id, &advance, nullptr);
    // Must come before the empty-glyph test, or spaces would take no room.
    units += advance;
    if (stbtt_IsGlyphEmpty(info_.get(), id)) {
      continue;
    }
    const double base_x = std::floor(double{pen});
    const float shift_x = static_cast<float>(double{pen} - base_x);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(info_.get(), id, k, k, shift_x, shift_y, &x0, &y0, &x1, &y1);
    // Kept as double until the canvas test below has passed, because converting a huge position to
    // an integer would be undefined.
    const double left = base_x + x0;
    const double top = base_y + y0;
    const int w = x1 - x0;
    const int h = y1 - y0;
    // Boxes wholly off the canvas change nothing; skip rasterising them.
    if (w <= 0 || h <= 0 || left >= static_cast<double>(canvas.width) || left + w <= 0 ||
        top >= static_cast<double>(canvas.height) || top + h <= 0) {
      continue;
    }
    // The rasteriser writes every byte of the box, so no clearing is needed.
    coverage.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    stbtt_MakeGlyphBitmapSubpixel(info_.get(), coverage.data(), w, h, w, k, k, shift_x, shift_y,
                                  id);
    const auto ileft = static_cast<std::int64_t>(left);
    const auto itop = static_cast<std::int64_t>(top);
    // Only the part of the box inside the canvas is visited.
    const std::int64_t c0 = std::max<std::int64_t>(0, -ileft);
    const std::int64_t c1 =
        std::min<std::int64_t>(w, static_cast<std::int64_t>(canvas.width) - ileft);
    const std::int64_t r0 = std::max<std::int64_t>(0, -itop);
    const std::int64_t r1 =
        std::min<std::int64_t>(h, static_cast<std::int64_t>(canvas.height) - itop);
    for (std::int64_t row = r0; row < r1; ++row) {
      const std::uint8_t* cov = coverage.data() + row * w;
      std::uint32_t* line =
          canvas.pixels.data() + (itop + row) * static_cast<std::int64_t>(canvas.width);
      for (std::int64_t col = c0; col < c1; ++col) {
        const std::uint32_t weight = weights[cov[col]];
        if (weight != 0) {
          draw::blend_weight(line[ileft + col], packed, weight);
        }
      }
    }
  }
  return x + static_cast<float>(units) * k;
}

Fonts::Fonts()
    : regular(std::span<const std::uint8_t>(mv_render_noto_regular, mv_render_noto_regular_end)),
      bold(std::span<const std::uint8_t>(mv_render_noto_bold, mv_render_noto_bold_end)) {}

}  // namespace render::text
