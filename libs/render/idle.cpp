/*
 * Paints one idle frame in layers: background, room name and notices, then either the error or the
 * code block with its ring, addresses and hints. idle_layout() computes the positions first, and
 * the helpers draw them through a Pen that adds a contrasting shadow. The order matters, as later
 * layers blend over earlier ones and the background must overwrite whatever the buffer held. A
 * scaled background picture is kept between frames in the background's composed cache.
 */
#include "render/idle.hpp"

#include <algorithm>

namespace render {
namespace {

constexpr draw::Rgb kWhite{255, 255, 255};
constexpr draw::Rgb kBlack{0, 0, 0};

// One frame's drawing context: canvas, colours and shadow offset.
struct Pen {
  draw::Canvas& canvas;
  draw::Rgb shadow;
  float offset;

  // The shadow pass goes first so that the glyphs proper cover it where they overlap.
  void text(const text::Face& face, std::string_view s, draw::Rgb color, float size, float x,
            float y) const {
    face.draw_pass(canvas, s, shadow, size, x + offset, y + offset, 0.45f);
    face.draw_pass(canvas, s, color, size, x, y, 1.0f);
  }
  void centred(const text::Face& face, std::string_view s, draw::Rgb color, float size,
               float y) const {
    text(face, s, color, size, (static_cast<float>(canvas.width) - face.width(s, size)) / 2, y);
  }
};

// The first notice shares the room name's baseline and the rest step down by 1.4 text sizes. Each
// is fitted to 45 % of the width, then measured again so that it ends at the right margin.
void draw_top(const Pen& pen, const text::Fonts& fonts, const IdleLayout& l, const IdleContent& c,
              float W) {
  const draw::Rgb t = c.text_color;
  const std::string room = fonts.bold.fit(c.room, l.room_size, W - 2 * l.margin);
  pen.text(fonts.bold, room, t, l.room_size, l.margin, l.room_baseline);
  float y = l.room_baseline;
  for (const auto& notice : c.notices) {
    const std::string line = fonts.regular.fit(notice, l.notice_size, 0.45f * W);
    const float x = W - l.margin - fonts.regular.width(line, l.notice_size);
    pen.text(fonts.regular, line, t, l.notice_size, x, y);
    y += 1.4f * l.notice_size;
  }
}

void draw_error(const Pen& pen, const text::Fonts& fonts, const IdleLayout& l,
                std::string_view error, draw::Rgb warning, bool panel) {
  const auto W = static_cast<float>(pen.canvas.width);
  const auto H = static_cast<float>(pen.canvas.height);
  const float u = l.unit;
  const float size = 4.5f * u;
  const std::string text = fonts.bold.fit(error, size, W - 2 * l.margin);
  const float w = fonts.bold.width(text, size);
  const float asc = fonts.bold.ascent(size);
  const float x = (W - w) / 2;
  // Half the ascent below the middle puts the span from ascent to baseline in the centre of the
  // window.
  const float y = (H + asc) / 2;
  if (panel) {
    draw::rounded_rect(pen.canvas, pen.shadow, x - 2.5f * u, y - asc - 2.5f * u, w + 5 * u,
                       asc + 5 * u, 2 * u, 0.4f);
  }
  pen.text(fonts.bold, text, warning, size, x, y);
}

void draw_code_block(const Pen& pen, const text::Fonts& fonts, const IdleLayout& l,
                     const IdleContent& c, bool panel) {
  const auto W = static_cast<float>(pen.canvas.width);
  const float u = l.unit;
  const draw::Rgb t = c.text_color;
  if (panel) {
    // The panel follows the wider of code and prompt, with 2.5 units on either side; the same
    // margin is added above and below.
    const float p = std::max(fonts.bold.width(l.grouped_code, l.code_size),
                             fonts.regular.width(l.prompt, l.prompt_size)) +
                    5 * u;
    draw::rounded_rect(pen.canvas, pen.shadow, (W - p) / 2, l.top - 2.5f * u, p,
                       l.block_height + 5 * u, 2 * u, 0.4f);
  }
  pen.centred(fonts.regular, l.prompt, t, l.prompt_size, l.prompt_baseline);
  pen.centred(fonts.bold, l.grouped_code, t, l.code_size, l.code_baseline);
  const float cx = W / 2;
  const float r = l.ring_radius;
  const float k = l.ring_thickness;
  // Three rings stack up: an offset shadow, a faint full track, and the opaque arc for the
  // remaining progress. Drawing the arc earlier would let the track blend over it.
  draw::ring(pen.canvas, pen.shadow, cx + pen.offset, l.ring_y + pen.offset, r, k, 1, 0.35f);
  draw::ring(pen.canvas, t, cx, l.ring_y, r, k, 1, 0.25f);
  draw::ring(pen.canvas, t, cx, l.ring_y, r, k, std::clamp(c.progress, 0.0f, 1.0f), 1);
  const float dh = fonts.regular.digit_height(l.countdown_size);
  pen.centred(fonts.regular, l.countdown, t, l.countdown_size, l.ring_y + dh / 2);
}

// Indexing both vectors by i relies on idle_layout() pushing one baseline per hint.
void draw_bottom(const Pen& pen, const text::Fonts& fonts, const IdleLayout& l, draw::Rgb t) {
  pen.centred(fonts.regular, l.address_line, t, l.address_size, l.address_baseline);
  for (std::size_t i = 0; i < l.hints.size(); ++i) {
    pen.centred(fonts.regular, l.hints[i], t, l.hint_size, l.hint_baselines[i]);
  }
}

}  // namespace

IdleScreen::IdleScreen() = default;

void IdleScreen::draw(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
                      const IdleContent& content) {
  if (!draw::enter(pixels, width, height)) {
    return;
  }
  draw::Canvas canvas{pixels, width, height};
  paint_background(canvas, content.background_color);
  const auto W = static_cast<float>(width);
  const auto H = static_cast<float>(height);
  const IdleLayout l = idle_layout(fonts_, W, H, content);
  // The text colour alone decides the contrast: white has luminance 1 and gets a black shadow,
  // while grey 128, at about 0.216, counts as dark and gets a white one. The warning red is chosen
  // to match, deep for dark text and light for light text.
  const bool dark = draw::luminance(content.text_color) <= 0.4;
  const Pen pen{canvas, dark ? kWhite : kBlack, l.shadow};
  const draw::Rgb warning = dark ? draw::Rgb{170, 0, 0} : draw::Rgb{255, 90, 90};
  draw_top(pen, fonts_, l, content, W);
  // Panels keep text legible over a picture; a plain colour needs none.
  const bool panel = background.has_value();
  // An error replaces the code block and the bottom lines, but the room name and notices are
  // already drawn and stay.
  if (content.error) {
    draw_error(pen, fonts_, l, *content.error, warning, panel);
    return;
  }
  draw_code_block(pen, fonts_, l, content, panel);
  draw_bottom(pen, fonts_, l, content.text_color);
}

// When compose() succeeds the cache holds exactly width x height pixels, so the copy fills the
// canvas. After a failure the plain colour is used, and scaling is tried again on the next frame
// because no failure is recorded.
void IdleScreen::paint_background(draw::Canvas& canvas, draw::Rgb color) {
  if (background && compose(canvas.width, canvas.height, color)) {
    std::copy(background->composed->pixels.begin(), background->composed->pixels.end(),
              canvas.pixels.begin());
    return;
  }
  std::fill(canvas.pixels.begin(), canvas.pixels.end(), color.pixel());
}

// Makes sure the composed cache matches the window and colour; false when the
// picture could not be scaled (the cache is then left as it was).
bool IdleScreen::compose(std::size_t width, std::size_t height, draw::Rgb color) {
  auto& cache = background->composed;
  // The picture itself is not compared, so a new image has to come with an empty cache or the old
  // composition would be shown.
  if (cache && cache->width == width && cache->height == height && cache->color == color) {
    return true;
  }
  const image::Image& img = background->image;
  const auto dw = static_cast<std::uint32_t>(width);
  const auto dh = static_cast<std::uint32_t>(height);
  std::vector<std::uint8_t> scaled(width * height * 4);
  const resample::Options options{resample::Filter::CatmullRom, true,
                                  resample::cover_crop(img.width, img.height, dw, dh)};
  if (!resampler_.resize({img.pixels, img.width, img.height}, dw, dh, scaled, options)) {
    return false;
  }
  background::Composed out{std::vector<std::uint32_t>(width * height), width, height, color};
  const std::uint32_t q[3] = {color.b, color.g, color.r};
  for (std::size_t i = 0; i < width * height; ++i) {
    const std::uint8_t* p = &scaled[i * 4];
    const std::uint32_t a = p[3];
    std::uint32_t c[3];
    for (int ch = 0; ch < 3; ++ch) {
      // Ordinary alpha blending over the background colour: 200 at alpha 128 over 0 gives 25600 /
      // 255 = 100. The opaque case would give the same value by the formula and merely skips the
      // division.
      c[ch] = a == 255 ? p[ch] : (p[ch] * a + q[ch] * (255 - a)) / 255;
    }
    out.pixels[i] = (c[2] << 16) | (c[1] << 8) | c[0];
  }
  // Stored only once complete, so a failed resize never leaves a half-built frame in the cache.
  cache = std::move(out);
  return true;
}

}  // namespace render
