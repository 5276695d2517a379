#pragma once
// The dark pill near the bottom of the window with one line of white text
// (the reconnecting notice over the video).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "render/text.hpp"

namespace render::notice {

class Notice {
 public:
  void draw(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
            std::string_view text) const;

  // The text as drawn in a window of that width: shortened from its end with
  // "…" while it is too wide and has at least 3 characters.
  std::string shortened(std::string_view text, float window_width, float window_height) const;

 private:
  text::Fonts fonts_;
};

}  // namespace render::notice
