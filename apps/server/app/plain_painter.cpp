/*
 * Fills the frame with one background colour packed as 0x00RRGGBB: r 1, g 2, b 3 gives 0x00010203.
 */
#include "server/app/plain_painter.hpp"

#include <algorithm>

namespace server::app {

void PlainPainter::idle(Pixels px, Size, const IdleFrame& content) {
  const auto& c = content.background_color;
  const std::uint32_t v = (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
  std::ranges::fill(px, v);
}

}  // namespace server::app
