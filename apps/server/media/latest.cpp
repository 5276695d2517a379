#include "server/media/latest.hpp"

#include <utility>

namespace server::media {

Pictures Latest::take() const {
  std::lock_guard lock(mutex_);
  return p_;
}

bool Latest::release(Track track, PixelRef& pixels, std::uint32_t width, std::uint32_t height,
                     std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  if (epoch != epoch_.load()) {
    return false;
  }
  Frame& f = track == Track::Main ? p_.main : p_.region;
  std::swap(f.pixels, pixels);
  f.width = width;
  f.height = height;
  // Counted over the whole run, so a serial is never handed out twice.
  f.serial = ++released_[index(track)];
  // The region is drawn only while the presenter shows one.
  return track == Track::Main || p_.rect.has_value();
}

bool Latest::set_rect(std::optional<Region> rect) {
  std::lock_guard lock(mutex_);
  if (p_.rect == rect) {
    return false;
  }
  p_.rect = rect;
  return true;
}

void Latest::clear() {
  Pictures gone;
  {
    std::lock_guard lock(mutex_);
    std::swap(p_, gone);
    epoch_.fetch_add(1);
  }
  // The buffers go back to their pool here, outside the lock.
}

}  // namespace server::media
