/*
 * Places and paints a pill-shaped button with a centred label, all scaled from one text size.
 * draw() takes its box from rect(), so a hit test agrees with the picture as long as both get the
 * same window size.
 */
#include "render/end_button.hpp"

#include <algorithm>

namespace render::end_button {
namespace {

constexpr std::string_view kLabel = "End session";

// The 14 pixel floor takes over once the layout unit drops below 10.
float size_for(float width, float height) {
  return std::max(1.4f * draw::unit(width, height), 14.0f);
}

}  // namespace

Rect EndButton::rect(float window_width, float window_height) const {
  const float s = size_for(window_width, window_height);
  // The extra 2.4 s leaves 1.2 s of padding on each side of the label.
  const float w = fonts_.bold.width(kLabel, s) + 2.4f * s;
  return {(window_width - w) / 2, std::max(0.05f * window_height - s, 4.0f), w, 2 * s};
}

void EndButton::draw(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
                     bool hovered) const {
  if (!draw::enter(pixels, width, height)) {
    return;
  }
  const auto W = static_cast<float>(width);
  const auto H = static_cast<float>(height);
  const float s = size_for(W, H);
  const Rect r = rect(W, H);
  const draw::Rgb color = hovered ? draw::Rgb{200, 40, 40} : draw::Rgb{20, 20, 20};
  const float alpha = hovered ? 0.95f : 0.9f;
  draw::Canvas canvas{pixels, width, height};
  draw::rounded_rect(canvas, color, r.x, r.y, r.width, r.height, s, alpha);
  const text::Face& face = fonts_.bold;
  const float tw = face.width(kLabel, s);
  const float x = r.x + (r.width - tw) / 2;
  // Rows grow downward, so a baseline half a digit height below the pill's middle centres the
  // label.
  const float baseline = r.y + (2 * s + face.digit_height(s)) / 2;
  face.draw_pass(canvas, kLabel, color, s, x, baseline, 0.45f);
  face.draw_pass(canvas, kLabel, draw::Rgb{255, 255, 255}, s, x, baseline, 1.0f);
}

}  // namespace render::end_button
