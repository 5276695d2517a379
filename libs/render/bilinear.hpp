#pragma once
// Fast bilinear scaling of 4-byte pixels for the video view: the taps and
// weights of resample::Resampler's bilinear filter (so the result is the same
// within one level a channel), in 16-bit fixed point with SSE2 where the
// machine has it. No crop and no premultiplied alpha. Buffers are kept between
// calls, so scaling the same shapes again allocates nothing.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "render/error.hpp"
#include "render/resample.hpp"

namespace render::bilinear {

class Scaler {
 public:
  // Scales `src` to dw x dh into `dst` (at least dw x dh x 4 bytes); the
  // channel order is kept. When `opaque` is given, every row is also written
  // there as 0x00RRGGBB pixels of B, G, R, A bytes (row y at opaque + y x
  // opaque_stride), so a window gets the picture without a second pass.
  // Errors (Kind::Scale) for an empty size or a short buffer.
  std::expected<void, Error> resize(const resample::Source& src, std::uint32_t dw, std::uint32_t dh,
                                    std::span<std::uint8_t> dst, std::uint32_t* opaque = nullptr,
                                    std::size_t opaque_stride = 0);

  // What one thread needs to make a run of target rows: the ring of
  // horizontally scaled source rows.
  class RowRing {
    friend class Scaler;
    std::vector<std::int16_t> ring_;              // levels x 128
    std::vector<std::int64_t> held_;              // source row in each ring slot, -1 when none
    std::vector<const std::int16_t*> taps_rows_;  // the ring rows of one target row
  };

  // Scaling in parts, e.g. on two threads: plan() once, then rows() for
  // disjoint runs of target rows, each thread with its own RowRing. The result
  // is the same bit for bit as resize() in one go.
  std::expected<void, Error> plan(const resample::Source& src, std::uint32_t dw, std::uint32_t dh,
                                  std::size_t dst_size);
  // Target rows [y0, y1) of the planned scale; dst and opaque as in resize().
  void rows(const resample::Source& src, std::uint32_t y0, std::uint32_t y1, std::uint8_t* dst,
            std::uint32_t* opaque, std::size_t opaque_stride, RowRing& ring) const;

  // One axis in fixed point: `count` weights (scaled by 2^14, summing to
  // 2^14) for each target pixel, from source index `first`.
  struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::int16_t> weights;
    std::size_t count = 0;
  };

 private:
  void horizontal(const std::uint8_t* in, std::int16_t* out) const;
  void vertical(std::uint32_t y, std::uint8_t* out, std::uint32_t* opaque, RowRing& ring) const;

  resample::Resampler::Axis axis_;  // the float table the taps are made from
  Taps x_;
  Taps y_;
  std::uint64_t planned_x_ = 0;        // source and target width of x_ (0: none)
  std::uint64_t planned_y_ = 0;        // the same for y_
  bool planned_avx2_ = false;          // x_wide_ is made
  std::vector<std::int32_t> x_pairs_;  // the weights two by two, for the SIMD passes
  std::vector<std::int32_t> y_pairs_;
  std::vector<std::int32_t> x_wide_;  // x_pairs_ laid out for two pixels at a time
  std::uint32_t dw_ = 0;
  std::size_t stride_ = 0;  // int16 values a ring row holds (a multiple of 8)
  RowRing own_;             // resize()'s
};

// Takes the SSE2 passes even where the machine has AVX2, so that tests cover
// both.
void avx2_off_for_testing(bool off);

// The fixed-point taps for scaling n source pixels onto m (exposed for tests).
void make_taps(Scaler::Taps& taps, resample::Resampler::Axis& scratch, std::uint32_t n,
               std::uint32_t m);

}  // namespace render::bilinear
