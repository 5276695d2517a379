#pragma once
// The newest picture of each video track and the presenter's video region:
// written by the playout and media threads, drawn by the window loop. Header
// only, so the playout part uses it without linking the media part.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "control/server.hpp"

namespace server::media {

using Region = control::server::Region;
using Pixels = std::vector<std::uint8_t>;

// The two video tracks a session shows: the shared screen and the presenter's
// video region.
enum class Track : std::uint8_t { Main, Region };
inline constexpr Track kTracks[] = {Track::Main, Track::Region};

// For arrays with one entry per track.
constexpr std::size_t index(Track track) { return static_cast<std::size_t>(track); }
// A receiver's track number: 0 is the main track, any other the region.
constexpr Track track_of(std::size_t number) { return number == 0 ? Track::Main : Track::Region; }

// A released picture's bytes, shared with any redraw still drawing them; the
// last holder gives the buffer back (to the playout's pool in the program).
class PixelRef {
 public:
  PixelRef() = default;
  explicit PixelRef(std::shared_ptr<const Pixels> bytes) : bytes_(std::move(bytes)) {}

  std::span<const std::uint8_t> span() const {
    return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
  }
  operator std::span<const std::uint8_t>() const { return span(); }
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return span().size(); }
  bool empty() const { return size() == 0; }
  std::uint8_t operator[](std::size_t i) const { return span()[i]; }

 private:
  std::shared_ptr<const Pixels> bytes_;
};

struct Frame {
  PixelRef pixels;           // BGRA, rows of width * 4 bytes
  std::uint64_t serial = 0;  // 0: no picture; never reused over the run
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What a redraw reads: a copy of the references, taken under the lock.
struct Pictures {
  Frame main;    // Track::Main
  Frame region;  // Track::Region
  std::optional<Region> rect;
};

class Latest {
 public:
  // Calls `draw(const Pictures&)` with the newest pictures. The lock is held
  // only to take them, never while drawing, so a slow window holds up no
  // release: it shows fewer pictures, each the newest at its start.
  template <class F>
  decltype(auto) read(F&& draw) const {
    const Pictures taken = take();
    return draw(taken);
  }
  Pictures take() const;

  // Playout thread: swaps `pixels` into the track's frame (the caller gets the
  // old reference back) and counts it. True when the window should redraw.
  // A picture taken before the store was last emptied (`epoch` older than
  // epoch()) is refused: it belongs to an ended session.
  bool release(Track track, PixelRef& pixels, std::uint32_t width, std::uint32_t height,
               std::uint64_t epoch);
  // Times the store was emptied; read without the lock.
  std::uint64_t epoch() const { return epoch_.load(); }

  // Media thread: stores the region; false when it equals the stored one.
  bool set_rect(std::optional<Region> rect);
  // Media thread: both pictures and the region gone.
  void clear();

 private:
  mutable std::mutex mutex_;
  Pictures p_;
  // Pictures released per track since start; emptying keeps the count.
  std::uint64_t released_[2] = {0, 0};
  std::atomic<std::uint64_t> epoch_ = 0;
};

inline Pictures Latest::take() const {
  std::lock_guard lock(mutex_);
  return p_;
}

inline bool Latest::release(Track track, PixelRef& pixels, std::uint32_t width,
                            std::uint32_t height, std::uint64_t epoch) {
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

inline bool Latest::set_rect(std::optional<Region> rect) {
  std::lock_guard lock(mutex_);
  if (p_.rect == rect) {
    return false;
  }
  p_.rect = rect;
  return true;
}

inline void Latest::clear() {
  Pictures gone;
  {
    std::lock_guard lock(mutex_);
    std::swap(p_, gone);
    epoch_.fetch_add(1);
  }
  // The buffers go back to their pool here, outside the lock.
}

}  // namespace server::media
