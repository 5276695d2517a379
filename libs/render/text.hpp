#pragma once
// The two built-in faces (Noto Sans Regular and Bold): measuring, shortening
// with an ellipsis, digit height and one-colour rasterising into a canvas.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/draw.hpp"

struct stbtt_fontinfo;

namespace render::text {

// Widths of the prefixes of one text, for shortening without re-measuring
// every candidate (a presenter name can be 65,000 characters long).
class Prefixes {
 public:
  // Number of scalar values of the text.
  std::size_t count() const { return offsets_.size() - 1; }
  // Byte length of the first m scalar values.
  std::size_t bytes(std::size_t m) const { return offsets_[m]; }
  // Width of the whole text, in pixels.
  float width() const { return static_cast<float>(units_.back()) * scale_; }
  // Width of the first m scalar values followed by "…", in pixels.
  float width_with_ellipsis(std::size_t m) const;
  // True when scalar value i is Unicode White_Space.
  bool white(std::size_t i) const { return white_[i] != 0; }

 private:
  friend class Face;
  std::vector<std::size_t> offsets_;    // count + 1 entries
  std::vector<std::int64_t> units_;     // prefix width in font units, count + 1 entries
  std::vector<std::int64_t> ellipsis_;  // kern(last, …) + advance(…) after prefix m
  std::vector<std::uint8_t> white_;
  float scale_ = 0;
};

// One parsed face over static font data; immutable, owns no pixel buffers.
class Face {
 public:
  // Stops the program when the data is not a usable TrueType font.
  explicit Face(std::span<const std::uint8_t> data);
  ~Face();
  Face(Face&&) noexcept;
  Face& operator=(Face&&) noexcept;

  // Advance width in pixels (kern table pairs included; GPOS is never read).
  float width(std::string_view text, float size) const;
  // The text if it fits, else the longest prefix (trailing white space removed)
  // with "…" that fits, else "".
  std::string fit(std::string_view text, float size, float max_width) const;
  // Whole pixels of the digit "0" above the baseline.
  float digit_height(float size) const;
  // Scaled ascent: ascender x size / (ascender - descender).
  float ascent(float size) const;
  // Rasterises the text with its pen starting at (x, y) on the baseline and
  // blends it in one colour; returns the pen position after the last glyph.
  float draw_pass(draw::Canvas& canvas, std::string_view text, draw::Rgb color, float size, float x,
                  float y, float alpha) const;
  // Prefix widths of the text at the size, for the shortening loops.
  Prefixes prefixes(std::string_view text, float size) const;

 private:
  struct Glyphs;
  Glyphs glyphs(std::string_view text) const;
  float scale(float size) const;
  int kern(int left, int right) const;

  std::unique_ptr<stbtt_fontinfo> info_;
  int ascender_ = 0;
  int descender_ = 0;
  bool has_kern_ = false;
  int ellipsis_glyph_ = 0;
};

// The two built-in faces. Each drawing part owns its own.
struct Fonts {
  Fonts();

  Face regular;
  Face bold;
};

}  // namespace render::text
