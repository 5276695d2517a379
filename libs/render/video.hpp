#pragma once
// The presenter's video letterboxed into the window, and the region track's
// picture drawn over the part of the main picture it covers.
#include <cstdint>
#include <span>
#include <vector>

#include "render/bilinear.hpp"

namespace render::video {

// A borrowed picture: B, G, R, A bytes, width x 4 bytes a row.
struct FrameView {
  std::span<const std::uint8_t> bytes;
  std::uint64_t serial = 0;  // changes with every new picture of the track
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A region of the main picture, in its pixels.
struct Region {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Where a picture is shown in a window: aspect kept, centred.
struct Placement {
  std::uint64_t x;
  std::uint64_t y;
  std::uint64_t width;
  std::uint64_t height;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// The fit rule for an sw x sh picture (both > 0) in a W x H window (64-bit).
Placement fit(std::uint64_t sw, std::uint64_t sh, std::uint64_t window_width,
              std::uint64_t window_height);

class VideoView {
 public:
  VideoView();

  // Clears the window to black and draws the picture letterboxed; a missing or
  // short picture leaves it black.
  void draw(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
            const FrameView& picture);

  // Draws the region track's picture over its rectangle of the main picture.
  void draw_overlay(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
                    std::uint32_t main_width, std::uint32_t main_height, Region region,
                    const FrameView& picture);

  // Number of resamplings so far (both tracks), for tests of the caches.
  std::uint64_t resamples_for_testing() const { return resamples_; }

 private:
  struct Scaled {
    bool valid = false;
    std::uint64_t serial = 0;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(4);
  };

  // The picture at tw x th: itself when it already has that size, else the
  // cached scaled copy; null when resampling fails. A new scaled copy is also
  // drawn opaquely at `to` (rows `stride` pixels apart), and `drawn` says so.
  const std::uint8_t* at_size(const FrameView& picture, std::uint32_t tw, std::uint32_t th,
                              Scaled& cache, std::uint32_t* to, std::size_t stride, bool& drawn);

  bilinear::Scaler scaler_;
  Scaled main_;
  Scaled region_;
  std::uint64_t resamples_ = 0;
};

}  // namespace render::video
