#pragma once
// The "End session" pill at the top centre of the video; the application hit-
// tests the pointer against rect().
#include <cstdint>
#include <span>

#include "render/text.hpp"

namespace render::end_button {

struct Rect {
  float x;
  float y;
  float width;
  float height;
};

class EndButton {
 public:
  void draw(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
            bool hovered) const;

  // The pill's place in a W x H window, the same geometry draw() uses.
  Rect rect(float window_width, float window_height) const;

 private:
  text::Fonts fonts_;
};

}  // namespace render::end_button
