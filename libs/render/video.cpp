/*
 * Shows a picture as large as fits in a window, with black bars around it, and can lay a second
 * picture over a region of the first. Both entry points work out a target rectangle and ask
 * at_size() for bytes of that size, which are the picture's own, a cached copy, or a new resample
 * written to the window as it is made. Large resamples are shared with one helper thread, started
 * when first needed and handed one job at a time through a mutex and a condition variable. draw()
 * covers the whole window, so draw_overlay() has to follow it.
 */
#include "render/video.hpp"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

#include "render/draw.hpp"

namespace render::video {
namespace {

// The zero tests come first because width is a divisor. A 1920x1080 picture needs 8294400 bytes,
// and 8294400 / 4 / 1920 is exactly 1080.
bool usable(const FrameView& p) {
  return p.width != 0 && p.height != 0 &&
         p.bytes.size() / 4 / p.width >= p.height;  // bytes >= width x 4 x height, no overflow
}

// One row of B, G, R, A bytes to 0x00RRGGBB pixels, four at a time: on a
// little-endian machine that is the pixel's bytes with alpha cleared.
void copy_row(std::uint32_t* out, const std::uint8_t* in, std::size_t n) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    using Quad = std::uint32_t __attribute__((vector_size(16)));
    constexpr Quad rgb = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
    for (; i + 4 <= n; i += 4) {
      Quad q;
      // memcpy because neither buffer has to be aligned to 16 bytes.
      std::memcpy(&q, in + i * 4, sizeof q);
      q &= rgb;
      std::memcpy(out + i, &q, sizeof q);
    }
  }
  // Handles what the blocks of four leave, such as the last 2 of 10 pixels, and whole rows on
  // big-endian machines.
  for (; i < n; ++i) {
    const std::uint8_t* p = in + i * 4;
    out[i] = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }
}

// Copies a tw x th BGRA picture opaquely to (x, y) of the canvas.
void copy(draw::Canvas& canvas, const std::uint8_t* bytes, std::uint64_t tw, std::uint64_t th,
          std::uint64_t x, std::uint64_t y) {
  for (std::uint64_t row = 0; row < th; ++row) {
    copy_row(&canvas.at(x, y + row), bytes + row * tw * 4, tw);
  }
}

// Clears what the picture at `at` leaves uncovered (the picture itself is
// drawn over the rest), so a 4K frame isn't written twice.
void clear_bars(draw::Canvas& canvas, const Placement& at) {
  auto* px = canvas.pixels.data();
  const std::size_t w = canvas.width;
  // Full rows above, then the strips left and right of the picture, then full rows below. The
  // placement must lie inside the canvas, as fit() guarantees.
  std::fill(px, px + at.y * w, 0u);
  for (std::uint64_t row = at.y; row < at.y + at.height; ++row) {
    std::fill(px + row * w, px + row * w + at.x, 0u);
    std::fill(px + row * w + at.x + at.width, px + (row + 1) * w, 0u);
  }
  std::fill(px + (at.y + at.height) * w, px + canvas.height * w, 0u);
}

// Rounds up without forming a + b - 1, which could overflow.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

// Compares the shapes by cross-multiplying, so no fractions are needed. 1600x1200 in a 1920x1080
// window gives 1728000 < 2304000, so the height is filled, the width is 1728000 / 1200 = 1440 and
// x is 240. Neither side may be zero. Very thin pictures keep at least one pixel, and an odd
// leftover pixel goes to the right or bottom bar.
Placement fit(std::uint64_t sw, std::uint64_t sh, std::uint64_t window_width,
              std::uint64_t window_height) {
  const std::uint64_t w = window_width;
  const std::uint64_t h = window_height;
  std::uint64_t tw = w;
  std::uint64_t th = h;
  if (sw * h < sh * w) {
    tw = std::min(std::max(sw * h / sh, std::uint64_t{1}), w);
  } else {
    th = std::min(std::max(sh * w / sw, std::uint64_t{1}), h);
  }
  return {(w - tw) / 2, (h - th) / 2, tw, th};
}

VideoView::VideoView()
    : VideoView([](std::function<void()> body) { return std::thread(std::move(body)); }) {}
VideoView::VideoView(StartThread start_thread) : helper_(std::move(start_thread)) {}
VideoView::~VideoView() = default;

VideoView::Helper::~Helper() {
  if (thread_.joinable()) {
    {
      // Setting the flag under the mutex keeps the helper from missing it between testing its
      // condition and going to sleep.
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
}

// The previous job must have finished, because job_ is simply overwritten; scale() sees to that by
// waiting before it returns. On false nothing was handed over, and the next call tries to start
// the thread again.
bool VideoView::Helper::start(void (*job)(void*), void* context) {
  if (!thread_.joinable()) {
    try {
      thread_ = start_thread_([this] {
        pthread_setname_np(pthread_self(), "scale");
        loop();
      });
    } catch (const std::system_error&) {
      return false;  // out of threads: the caller does the work itself
    }
  }
  {
    const std::lock_guard lock(mutex_);
    job_ = job;
    context_ = context;
  }
  changed_.notify_all();
  return true;
}

void VideoView::Helper::wait() {
  std::unique_lock lock(mutex_);
  // A null job_ doubles as the "done" signal, since loop() clears it only after the job has
  // returned.
  changed_.wait(lock, [&] { return job_ == nullptr; });
}

void VideoView::Helper::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stop_ || job_ != nullptr; });
    if (stop_) {
      return;
    }
    // The lock is released while the job runs so that wait() can take it and sleep; job_ stays set
    // meanwhile, so wait() cannot return early.
    lock.unlock();
    job_(context_);
    lock.lock();
    job_ = nullptr;
    changed_.notify_all();
  }
}

void VideoView::scale(const resample::Source& source, Scaled& cache, std::uint32_t* to,
                      std::size_t stride) {
  const std::uint32_t tw = cache.width;
  const std::uint32_t th = cache.height;
  // Smaller targets keep up on one thread; a second would only add CPU.
  constexpr std::uint64_t kSplitPixels = 1600 * 900;
  // The limit is 1440000 pixels: 1920x1080 is split, 1280x720 is not. A single row has no second
  // half.
  if (std::uint64_t{tw} * th < kSplitPixels || th < 2) {
    scaler_.rows(source, 0, th, cache.bytes.data(), to, stride, rings_[0]);
    return;
  }
  // What one thread needs for its rows. Both halves share the scaler, source and output buffers
  // but cover separate row ranges, and each has its own ring because they run at the same time.
  struct Half {
    const bilinear::Scaler* scaler;
    const resample::Source* source;
    std::uint32_t y0, y1;
    std::uint8_t* bytes;
    std::uint32_t* to;
    std::size_t stride;
    bilinear::Scaler::RowRing* ring;
    void run() const { scaler->rows(*source, y0, y1, bytes, to, stride, *ring); }
  };
  const std::uint32_t half = th / 2;
  Half lower{&scaler_, &source, half, th, cache.bytes.data(), to, stride, &rings_[1]};
  // Only a plain function pointer and a context pointer cross to the helper, so `lower` must stay
  // alive on this stack until the job is done.
  if (!helper_.start([](void* h) { static_cast<const Half*>(h)->run(); }, &lower)) {
    scaler_.rows(source, 0, th, cache.bytes.data(), to, stride, rings_[0]);
    return;
  }
  // Joined on every way out: the helper reads `lower` and `source`.
  struct Join {
    Helper& helper;
    ~Join() { helper.wait(); }
  } join{helper_};
  // The calling thread does the upper half itself; leaving the function then runs ~Join, which
  // waits for the lower one.
  Half{&scaler_, &source, 0, half, cache.bytes.data(), to, stride, &rings_[0]}.run();
}

// Returns the picture's bytes at tw x th, or null if no resampling plan could be made. `drawn`
// tells the caller that the rows are already in the window, so copying them would be wasted work.
const std::uint8_t* VideoView::at_size(const FrameView& picture, std::uint32_t tw, std::uint32_t th,
                                       Scaled& cache, std::uint32_t* to, std::size_t stride,
                                       bool& drawn) {
  drawn = false;
  if (tw == picture.width && th == picture.height) {
    return picture.bytes.data();
  }
  // The cache knows a picture only by serial and size, so new content has to come with a new
  // serial.
  if (cache.valid && cache.serial == picture.serial && cache.width == tw && cache.height == th) {
    return cache.bytes.data();
  }
  cache.bytes.resize(std::size_t{tw} * th * 4);
  const resample::Source source{picture.bytes, picture.width, picture.height};
  ++resamples_;
  if (!scaler_.plan(source, tw, th, cache.bytes.size())) {
    // The buffer has already been resized for the new target, so the old entry can't be offered
    // again.
    cache.valid = false;
    return nullptr;
  }
  cache.width = tw;
  cache.height = th;
  // Each row goes into the window as it is made: one pass over a 4K
  // picture instead of two.
  scale(source, cache, to, stride);
  drawn = true;
  cache.valid = true;
  cache.serial = picture.serial;
  return cache.bytes.data();
}

void VideoView::draw(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
                     const FrameView& picture) {
  if (!draw::enter(pixels, width, height)) {
    return;
  }
  if (!usable(picture)) {
    std::fill(pixels.begin(), pixels.end(), 0u);
    return;
  }
  const Placement at = fit(picture.width, picture.height, width, height);
  const auto tw = static_cast<std::uint32_t>(at.width);
  const auto th = static_cast<std::uint32_t>(at.height);
  draw::Canvas canvas{pixels, width, height};
  bool drawn = false;
  const std::uint8_t* bytes = at_size(picture, tw, th, main_, &canvas.at(at.x, at.y), width, drawn);
  if (bytes == nullptr) {
    std::fill(pixels.begin(), pixels.end(), 0u);
    return;
  }
  // Touches only the area outside the picture, so it can run after the resampler has written its
  // rows.
  clear_bars(canvas, at);
  if (!drawn) {
    copy(canvas, bytes, tw, th, at.x, at.y);
  }
}

void VideoView::draw_overlay(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
                             std::uint32_t main_width, std::uint32_t main_height, Region region,
                             const FrameView& picture) {
  // An unusable overlay leaves the window as it was, whereas draw() blackens it for an unusable
  // picture.
  if (!draw::enter(pixels, width, height) || !usable(picture)) {
    return;
  }
  // Raised to at least 1 because both values are divisors, here and in fit().
  const std::uint64_t mw = std::max(main_width, 1u);
  const std::uint64_t mh = std::max(main_height, 1u);
  const Placement shown = fit(mw, mh, width, height);
  const std::uint64_t dw = shown.width;
  const std::uint64_t dh = shown.height;
  // 64-bit sums: x + width comes from the presenter and may pass 2^32.
  const std::uint64_t x0 = dw * std::min<std::uint64_t>(region.x, mw) / mw;
  const std::uint64_t x1 =
      ceil_div(dw * std::min<std::uint64_t>(std::uint64_t{region.x} + region.width, mw), mw);
  const std::uint64_t y0 = dh * std::min<std::uint64_t>(region.y, mh) / mh;
  const std::uint64_t y1 =
      ceil_div(dh * std::min<std::uint64_t>(std::uint64_t{region.y} + region.height, mh), mh);
  // A region that begins at or beyond the right edge is clamped to x0 = x1 = dw and ends here.
  if (x0 >= x1 || y0 >= y1) {
    return;
  }
  const auto pw = static_cast<std::uint32_t>(x1 - x0);
  const auto ph = static_cast<std::uint32_t>(y1 - y0);
  draw::Canvas canvas{pixels, width, height};
  // x0 and y0 count from the shown picture's corner, so the bars' offset is added.
  std::uint32_t* to = &canvas.at(x0 + shown.x, y0 + shown.y);
  bool drawn = false;
  const std::uint8_t* bytes = at_size(picture, pw, ph, region_, to, width, drawn);
  if (bytes != nullptr && !drawn) {
    copy(canvas, bytes, pw, ph, x0 + shown.x, y0 + shown.y);
  }
}

}  // namespace render::video
