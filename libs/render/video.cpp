#include "render/video.hpp"

#include <algorithm>

#include "render/draw.hpp"

namespace render::video {
namespace {

bool usable(const FrameView& p) {
  return p.width != 0 && p.height != 0 &&
         p.bytes.size() / 4 / p.width >= p.height;  // bytes >= width x 4 x height, no overflow
}

// Copies a tw x th BGRA picture opaquely to (x, y) of the canvas.
void copy(draw::Canvas& canvas, const std::uint8_t* bytes, std::uint64_t tw, std::uint64_t th,
          std::uint64_t x, std::uint64_t y) {
  for (std::uint64_t row = 0; row < th; ++row) {
    const std::uint8_t* in = bytes + row * tw * 4;
    std::uint32_t* out = &canvas.at(x, y + row);
    for (std::uint64_t col = 0; col < tw; ++col) {
      const std::uint8_t* p = in + col * 4;
      out[col] = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    }
  }
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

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

VideoView::VideoView() = default;

const std::uint8_t* VideoView::at_size(const FrameView& picture, std::uint32_t tw, std::uint32_t th,
                                       Scaled& cache) {
  if (tw == picture.width && th == picture.height) {
    return picture.bytes.data();
  }
  if (cache.valid && cache.serial == picture.serial && cache.width == tw && cache.height == th) {
    return cache.bytes.data();
  }
  cache.bytes.resize(std::size_t{tw} * th * 4);
  const resample::Source source{picture.bytes, picture.width, picture.height};
  ++resamples_;
  if (!resampler_.resize(source, tw, th, cache.bytes, {resample::Filter::Bilinear, false, {}})) {
    cache.valid = false;
    return nullptr;
  }
  cache = {true, picture.serial, tw, th, std::move(cache.bytes)};
  return cache.bytes.data();
}

void VideoView::draw(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
                     const FrameView& picture) {
  if (!draw::enter(pixels, width, height)) {
    return;
  }
  std::fill(pixels.begin(), pixels.end(), 0u);
  if (!usable(picture)) {
    return;
  }
  const Placement at = fit(picture.width, picture.height, width, height);
  const auto tw = static_cast<std::uint32_t>(at.width);
  const auto th = static_cast<std::uint32_t>(at.height);
  const std::uint8_t* bytes = at_size(picture, tw, th, main_);
  if (bytes == nullptr) {
    return;
  }
  draw::Canvas canvas{pixels, width, height};
  copy(canvas, bytes, tw, th, at.x, at.y);
}

void VideoView::draw_overlay(std::span<std::uint32_t> pixels, std::size_t width, std::size_t height,
                             std::uint32_t main_width, std::uint32_t main_height, Region region,
                             const FrameView& picture) {
  if (!draw::enter(pixels, width, height) || !usable(picture)) {
    return;
  }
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
  if (x0 >= x1 || y0 >= y1) {
    return;
  }
  const auto pw = static_cast<std::uint32_t>(x1 - x0);
  const auto ph = static_cast<std::uint32_t>(y1 - y0);
  const std::uint8_t* bytes = at_size(picture, pw, ph, region_);
  if (bytes == nullptr) {
    return;
  }
  draw::Canvas canvas{pixels, width, height};
  copy(canvas, bytes, pw, ph, x0 + shown.x, y0 + shown.y);
}

}  // namespace render::video
