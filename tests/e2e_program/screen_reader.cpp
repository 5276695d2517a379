/*
 * Recovers the code shown on a grabbed idle screen by drawing rather than by text recognition. The
 * same content is drawn with known codes, and the pixels that change tell which rectangle each
 * digit occupies. In each rectangle the digit whose drawing lies closest to the grab wins. The
 * guessed code is then drawn whole and has to match the grab within a small tolerance, or no code
 * is returned. Pixels are compared by coordinate, so the grab and the drawings must have the same
 * size.
 */
#include "screen_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace e2e {

NewRoomScreen::NewRoomScreen(std::string room, std::uint16_t control, std::uint16_t http,
                             std::uint16_t admin)
    : room_(std::move(room)),
      control_(control),
      http_(http),
      notices_{fmt::format("Set up admin here: https://localhost:{}/admin/", admin)} {}

render::IdleContent NewRoomScreen::content() const {
  render::IdleContent c;
  c.room = room_;
  c.host = "display.test";
  c.show_port = true;
  c.control_port = control_;
  c.text_color = {255, 255, 255};
  c.background_color = {27, 38, 51};
  c.hint = 1;  // no relay offers browser sharing
  c.download_port = http_;
  c.notices = notices_;
  return c;
}

namespace {

// Inclusive bounds that start inverted, x0 at the maximum and x1 at 0, so the first difference
// sets real bounds and an untouched box counts as empty.
struct Box {
  std::uint32_t x0 = std::numeric_limits<std::uint32_t>::max(), y0 = x0, x1 = 0, y1 = 0;
  bool empty() const { return x1 < x0; }
};

void grow(Box& b, const Pixels& a, const Pixels& c) {
  for (std::uint32_t y = 0; y < a.height; ++y) {
    for (std::uint32_t x = 0; x < a.width; ++x) {
      if (a.at(x, y) != c.at(x, y)) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
    }
  }
}

std::uint64_t distance(const Pixels& a, const Pixels& c, const Box& b) {
  std::uint64_t sum = 0;
  for (std::uint32_t y = b.y0; y <= b.y1; ++y) {
    for (std::uint32_t x = b.x0; x <= b.x1; ++x) {
      const std::uint32_t p = a.at(x, y), q = c.at(x, y);
      for (int s = 0; s < 24; s += 8) {
        // The bytes are subtracted as int, since an unsigned difference would wrap: 10 against 250
        // has to add 240.
        sum += static_cast<std::uint64_t>(
            std::abs(static_cast<int>((p >> s) & 0xFF) - static_cast<int>((q >> s) & 0xFF)));
      }
    }
  }
  return sum;
}

}  // namespace

Pixels draw_idle(const render::IdleContent& content, std::uint32_t width, std::uint32_t height) {
  static render::IdleScreen screen;
  Pixels p{width, height, std::vector<std::uint32_t>(std::size_t{width} * height)};
  screen.draw(p.px, width, height, content);
  return p;
}

std::optional<std::string> read_code(const Pixels& screen, render::IdleContent content,
                                     std::size_t digits) {
  const auto W = screen.width, H = screen.height;
  auto with = [&](const std::string& code) {
    content.code = code;
    return draw_idle(content, W, H);
  };
  const std::string zeros(digits, '0');
  const Pixels base = with(zeros);
  std::vector<Box> boxes(digits);
  Box all;
  for (std::size_t i = 0; i < digits; ++i) {
    // One digit at a time departs from the all-zero code. Joining the differences of several
    // shapes covers strokes that a single one would share with the zero.
    for (char d : {'1', '4', '7', '8'}) {
      std::string code = zeros;
      code[i] = d;
      grow(boxes[i], base, with(code));
    }
    if (boxes[i].empty()) {
      return std::nullopt;
    }
    all.x0 = std::min(all.x0, boxes[i].x0);
    all.y0 = std::min(all.y0, boxes[i].y0);
    all.x1 = std::max(all.x1, boxes[i].x1);
    all.y1 = std::max(all.y1, boxes[i].y1);
  }
  std::vector<Pixels> candidates;
  // Ten drawings serve all positions: the one for 7 shows a 7 in each place, and distance looks at
  // one box of it.
  for (char d = '0'; d <= '9'; ++d) {
    candidates.push_back(with(std::string(digits, d)));
  }
  std::string code;
  for (std::size_t i = 0; i < digits; ++i) {
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    char best_digit = '?';
    for (int d = 0; d < 10; ++d) {
      const auto dist = distance(screen, candidates[static_cast<std::size_t>(d)], boxes[i]);
      if (dist < best) {
        best = dist;
        best_digit = static_cast<char>('0' + d);
      }
    }
    code += best_digit;
  }
  // The whole code drawn as read must match the screen closely.
  const Pixels check = with(code);
  const std::uint64_t area = std::uint64_t{all.x1 - all.x0 + 1} * (all.y1 - all.y0 + 1);
  // The allowance averages 3 per pixel over its three channels together: an area of 100 by 40 may
  // differ by 12000.
  if (distance(screen, check, all) > area * 3) {
    return std::nullopt;
  }
  return code;
}

}  // namespace e2e
