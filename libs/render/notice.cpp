/*
 * Draws one line of text in a dark pill, centred near the bottom of the window. Measuring and
 * drawing both take the text size from size_for, so a line is cut for the size it is drawn at.
 * Drawing shortens the text first, fits the pill to the result and lays the white letters last.
 */
#include "render/notice.hpp"

#include <algorithm>

namespace render::notice {
namespace {

constexpr draw::Rgb kPill{20, 20, 20};
constexpr draw::Rgb kWhite{255, 255, 255};

float size_for(float width, float height) {
  return std::max(1.6f * draw::unit(width, height), 14.0f);
}

}  // namespace

std::string Notice::shortened(std::string_view text, float window_width,
                              float window_height) const {
  const float s = size_for(window_width, window_height);
  // Keeps the pill, padding included, within 90% of the window: 640 wide at size 14 leaves 576 -
  // 33.6 = 542.4 for the text.
  const float room = 0.9f * window_width - 2.4f * s;
  const text::Face& face = fonts_.regular;
  const text::Prefixes p = face.prefixes(text, s);
  const std::size_t n = p.count();
  if (n < 3 || p.width() <= room) {
    return std::string(text);
  }
  // Each round keeps one character fewer before the "…": j = n-2, n-3, ... 1,
  // measured from prefix sums so a huge name costs one pass.
  std::size_t j = n - 2;
  // Stops at one character even if that is still too wide.
  while (j > 1 && p.width_with_ellipsis(j) > room) {
    --j;
  }
  std::string out(text.substr(0, p.bytes(j)));
  out += "\u2026";
  return out;
}

void Notice::draw(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
                  std::string_view text) const {
  if (!draw::enter(pixels, width, height)) {
    return;
  }
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  const float s = size_for(w, h);
  const float pad = 2.4f * s;
  const std::string line = shortened(text, w, h);
  const text::Face& face = fonts_.regular;
  const float tw = face.width(line, s);
  const float pill_h = 2.2f * s;
  const float x = (w - (tw + pad)) / 2;
  const float y = std::max(h - h / 12 - pill_h, 0.0f);
  draw::Canvas canvas{pixels, width, height};
  draw::rounded_rect(canvas, kPill, x, y, tw + pad, pill_h, pill_h / 2, 0.88f);
  const float tx = x + 1.2f * s;
  const float baseline = y + (pill_h + face.digit_height(s)) / 2;
  // The dark pass must come first; laid over the white one it would grey the letters.
  face.draw_pass(canvas, line, kPill, s, tx, baseline, 0.45f);
  face.draw_pass(canvas, line, kWhite, s, tx, baseline, 1.0f);
}

}  // namespace render::notice
