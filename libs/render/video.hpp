#pragma once
// The presenter's video letterboxed into the window, and the region track's
// picture drawn over the part of the main picture it covers.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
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

// Drawn on one thread; a big picture is scaled with a helper thread the view
// owns, which has finished before draw() returns.
class VideoView {
 public:
  // Makes the helper's thread, running `body`; throws std::system_error when
  // none can be had, and the view then scales on its own thread.
  using StartThread = std::function<std::thread(std::function<void()> body)>;

  VideoView();
  // With another way of making the helper's thread, so tests can refuse it.
  explicit VideoView(StartThread start_thread);
  ~VideoView();
  VideoView(const VideoView&) = delete;
  VideoView& operator=(const VideoView&) = delete;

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

  // One thread beside the window's that scales the lower half of a big
  // picture; started at the first one, so small windows never have it.
  class Helper {
   public:
    explicit Helper(StartThread start_thread) : start_thread_(std::move(start_thread)) {}
    ~Helper();
    // False when no thread can be had; the job is then not taken.
    bool start(void (*job)(void*), void* context);
    void wait();

   private:
    void loop();
    StartThread start_thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    void (*job_)(void*) = nullptr;
    void* context_ = nullptr;
    bool stop_ = false;
    std::thread thread_;
  };

  // The picture at tw x th: itself when it already has that size, else the
  // cached scaled copy; null when resampling fails. A new scaled copy is also
  // drawn opaquely at `to` (rows `stride` pixels apart), and `drawn` says so.
  const std::uint8_t* at_size(const FrameView& picture, std::uint32_t tw, std::uint32_t th,
                              Scaled& cache, std::uint32_t* to, std::size_t stride, bool& drawn);
  // Scales the planned picture into `cache` and `to`, in two halves at once
  // when it is big enough to pay for the second thread.
  void scale(const resample::Source& source, Scaled& cache, std::uint32_t* to, std::size_t stride);

  bilinear::Scaler scaler_;
  bilinear::Scaler::RowRing rings_[2];
  Helper helper_;
  Scaled main_;
  Scaled region_;
  std::uint64_t resamples_ = 0;
};

}  // namespace render::video
