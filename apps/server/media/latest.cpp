#include "server/media/latest.hpp"

#include <utility>

namespace server::media {

bool Latest::release(std::size_t track, std::vector<std::uint8_t>& pixels, std::uint32_t width,
                     std::uint32_t height) {
  std::lock_guard lock(mutex_);
  Frame& f = track == 0 ? p_.main : p_.region;
  f.pixels.swap(pixels);
  f.width = width;
  f.height = height;
  ++f.serial;
  // The region is drawn only while the presenter shows one.
  return track == 0 || p_.rect.has_value();
}

bool Latest::set_rect(std::optional<Region> rect) {
  std::lock_guard lock(mutex_);
  if (p_.rect == rect) {
    return false;
  }
  p_.rect = rect;
  return true;
}

void Latest::empty() {
  Pictures gone;
  {
    std::lock_guard lock(mutex_);
    std::swap(p_, gone);
  }
}

}  // namespace server::media
