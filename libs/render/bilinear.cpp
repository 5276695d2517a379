#include "render/bilinear.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace render::bilinear {
namespace {

constexpr int kWeightBits = 14;  // weights are scaled by 2^14
constexpr int kRowBits = 7;      // horizontally scaled rows hold levels x 2^7 (fits int16)
constexpr int kOutShift = kWeightBits + kRowBits;

using resample::scale_error;

// Two neighbouring weights in one 32-bit lane, as _mm_madd_epi16 pairs them.
std::int32_t pair(std::int16_t low, std::int16_t high) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(high))
                                       << 16 |
                                   static_cast<std::uint16_t>(low));
}

void make_pairs(const Scaler::Taps& taps, std::vector<std::int32_t>& pairs) {
  const std::size_t k = taps.count;
  const std::size_t per = (k + 1) / 2;
  pairs.resize(taps.first.size() * per);
  for (std::size_t i = 0; i < taps.first.size(); ++i) {
    const std::int16_t* w = &taps.weights[i * k];
    for (std::size_t t = 0; t < k; t += 2) {
      pairs[i * per + t / 2] = pair(w[t], t + 1 < k ? w[t + 1] : std::int16_t{0});
    }
  }
}

#if defined(__x86_64__) && defined(__SSE2__)
#define MV_BILINEAR_AVX2 1
// AVX2 is common but not universal on room PCs: asked once, at run time.
std::atomic<bool> avx2_off{false};

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && !avx2_off.load(std::memory_order_relaxed);
}

// Target pixels i and i + 1 side by side in one register, each as the SSE2
// pass does one. Per is the tap pairs a pixel has when known at compile
// time (the common shapes, unrolled), else 0 and `per` says.
template <std::size_t Per>
__attribute__((target("avx2"))) inline __m256i two_avx2(const std::uint8_t* in,
                                                        const std::uint32_t* first,
                                                        const std::int32_t* wide, std::size_t per,
                                                        std::size_t i) {
  if constexpr (Per != 0) {
    per = Per;
  }
  const __m256i zero = _mm256_setzero_si256();
  const std::uint8_t* p0 = in + std::size_t{first[i]} * 4;
  const std::uint8_t* p1 = in + std::size_t{first[i + 1]} * 4;
  const std::int32_t* w = wide + i / 2 * per * 8;
  const __m256i interleave =
      _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1, 0, -1, 4, -1, 1, -1,
                       5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
  __m256i sum = zero;
  for (std::size_t t = 0; t < per; ++t) {
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + t * 8))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + t * 8)), 1);
    // Bytes b0 g0 r0 a0 b1 g1 r1 a1 to 16-bit b0 b1 g0 g1 r0 r1 a0 a1.
    v = _mm256_shuffle_epi8(v, interleave);
    const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + t * 8));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, weights));
  }
  const __m256i round = _mm256_set1_epi32(1 << (kRowBits - 1));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, round), kWeightBits - kRowBits);
}

// Four target pixels a time. Returns how many pixels it did.
template <std::size_t Per>
__attribute__((target("avx2"))) std::size_t horizontal_avx2_per(const std::uint8_t* in,
                                                                const std::uint32_t* first,
                                                                const std::int32_t* wide,
                                                                std::size_t per, std::size_t m,
                                                                std::int16_t* out) {
  std::size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    // Packing works within each half: (i, i + 2 | i + 1, i + 3), put back in order.
    const __m256i packed = _mm256_packs_epi32(two_avx2<Per>(in, first, wide, per, i),
                                              two_avx2<Per>(in, first, wide, per, i + 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4),
                        _mm256_permute4x64_epi64(packed, 0b11011000));
  }
  return i;
}

// Upscaling has one tap pair, a 1.5x reduction (1080p to 720p) two.
__attribute__((target("avx2"))) std::size_t horizontal_avx2(const std::uint8_t* in,
                                                            const std::uint32_t* first,
                                                            const std::int32_t* wide,
                                                            std::size_t per, std::size_t m,
                                                            std::int16_t* out) {
  switch (per) {
    case 1:
      return horizontal_avx2_per<1>(in, first, wide, per, m, out);
    case 2:
      return horizontal_avx2_per<2>(in, first, wide, per, m, out);
    default:
      return horizontal_avx2_per<0>(in, first, wide, per, m, out);
  }
}

// Sixteen values (four pixels) a time, as the SSE2 pass does eight. Returns
// how many values it did.
__attribute__((target("avx2"))) std::size_t vertical_avx2(const std::int16_t* const* tap_rows,
                                                          const std::int32_t* w, std::size_t k,
                                                          std::size_t n, std::uint8_t* out,
                                                          std::uint32_t* opaque) {
  const __m128i rgb = _mm_set1_epi32(0x00FFFFFF);
  const std::size_t per = (k + 1) / 2;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i rounding = _mm256_set1_epi32(1 << (kOutShift - 1));
  std::size_t c = 0;
  for (; c + 16 <= n; c += 16) {
    __m256i low = zero;
    __m256i high = zero;
    for (std::size_t t = 0; t < per; ++t) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tap_rows[2 * t] + c));
      const __m256i b =
          2 * t + 1 < k
              ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tap_rows[2 * t + 1] + c))
              : zero;
      const __m256i weights = _mm256_set1_epi32(w[t]);
      low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), weights));
      high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), weights));
    }
    low = _mm256_srai_epi32(_mm256_add_epi32(low, rounding), kOutShift);
    high = _mm256_srai_epi32(_mm256_add_epi32(high, rounding), kOutShift);
    // Each half holds eight bytes in order; gather them into the low half.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(low, high), zero);
    const __m128i four = _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0b00001000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), four);
    if (opaque != nullptr) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(opaque + c / 4), _mm_and_si128(four, rgb));
    }
  }
  return c;
}

#endif

// For two target pixels at a time: each weight pair four times for the first
// pixel, then four times for the second, one 256-bit load a tap pair.
void make_wide(const std::vector<std::int32_t>& pairs, std::size_t per,
               std::vector<std::int32_t>& wide) {
  const std::size_t m = per == 0 ? 0 : pairs.size() / per;
  wide.resize(m / 2 * per * 8);
  for (std::size_t g = 0; g < m / 2; ++g) {
    for (std::size_t t = 0; t < per; ++t) {
      std::int32_t* w = &wide[(g * per + t) * 8];
      std::fill(w, w + 4, pairs[2 * g * per + t]);
      std::fill(w + 4, w + 8, pairs[(2 * g + 1) * per + t]);
    }
  }
}

}  // namespace

void avx2_off_for_testing(bool off) {
#if defined(MV_BILINEAR_AVX2)
  avx2_off = off;
#else
  (void)off;
#endif
}

void make_taps(Scaler::Taps& taps, resample::Resampler::Axis& axis, std::uint32_t n,
               std::uint32_t m) {
  resample::build_axis(axis, resample::Filter::Bilinear, n, 0.0, static_cast<double>(n), m);
  // Zero weights at either end are left out, so that upscaling reads two pixels.
  const auto trimmed = [&](std::uint32_t i) {
    const float* w = &axis.weights[i * axis.stride];
    std::uint32_t lo = 0;
    std::uint32_t hi = axis.count[i];
    while (hi - lo > 1 && w[lo] == 0.0f) {
      ++lo;
    }
    while (hi - lo > 1 && w[hi - 1] == 0.0f) {
      --hi;
    }
    return std::pair{lo, hi};
  };
  std::size_t count = 1;
  for (std::uint32_t i = 0; i < m; ++i) {
    const auto [lo, hi] = trimmed(i);
    count = std::max<std::size_t>(count, hi - lo);
  }
  // An even count lets the SIMD passes take the taps two at a time.
  if (count % 2 != 0 && count < n) {
    ++count;
  }
  taps.count = count;
  taps.first.assign(m, 0);
  taps.weights.assign(std::size_t{m} * count, 0);
  for (std::uint32_t i = 0; i < m; ++i) {
    const auto [lo, hi] = trimmed(i);
    const float* w = &axis.weights[i * axis.stride];
    // Every target pixel reads `count` pixels; near the far edge they start earlier.
    const std::uint32_t tap0 = axis.first[i] + lo;
    const auto start = static_cast<std::uint32_t>(std::min<std::size_t>(tap0, n - count));
    std::int16_t* q = &taps.weights[i * count];
    int total = 0;
    std::size_t largest = tap0 - start;
    for (std::uint32_t t = lo; t < hi; ++t) {
      const std::size_t at = tap0 - start + (t - lo);
      q[at] = static_cast<std::int16_t>(std::lround(w[t] * (1 << kWeightBits)));
      total += q[at];
      largest = q[at] > q[largest] ? at : largest;
    }
    // Weights sum to exactly 1, so a flat picture stays flat.
    q[largest] = static_cast<std::int16_t>(q[largest] + (1 << kWeightBits) - total);
    taps.first[i] = start;
  }
}

void Scaler::horizontal(const std::uint8_t* in, std::int16_t* out) const {
  const std::size_t m = x_.first.size();
  const std::size_t k = x_.count;
#if defined(__SSE2__)
  if (k % 2 == 0) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(1 << (kRowBits - 1));
    const std::size_t per = k / 2;
    // One target pixel: two source pixels at a time, interleaved by channel
    // (b0 b1 g0 g1 r0 r1 a0 a1) so that one multiply-add weighs both.
    const auto pixel = [&](std::size_t i) {
      const std::uint8_t* p = in + std::size_t{x_.first[i]} * 4;
      const std::int32_t* w = &x_pairs_[i * per];
      __m128i sum = zero;
      for (std::size_t t = 0; t < per; ++t) {
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + t * 8));
        v = _mm_unpacklo_epi8(v, zero);
        v = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(v, _mm_set1_epi32(w[t])));
      }
      return _mm_srai_epi32(_mm_add_epi32(sum, round), kWeightBits - kRowBits);
    };
    std::size_t i = 0;
#if defined(MV_BILINEAR_AVX2)
    if (has_avx2()) {
      i = horizontal_avx2(in, x_.first.data(), x_wide_.data(), per, m, out);
    }
#endif
    for (; i + 2 <= m; i += 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4),
                       _mm_packs_epi32(pixel(i), pixel(i + 1)));
    }
    if (i < m) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i * 4), _mm_packs_epi32(pixel(i), zero));
    }
    return;
  }
#endif
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint8_t* p = in + std::size_t{x_.first[i]} * 4;
    const std::int16_t* w = &x_.weights[i * k];
    for (std::size_t c = 0; c < 4; ++c) {
      std::int32_t sum = 0;
      for (std::size_t t = 0; t < k; ++t) {
        sum += w[t] * p[t * 4 + c];
      }
      out[i * 4 + c] =
          static_cast<std::int16_t>((sum + (1 << (kRowBits - 1))) >> (kWeightBits - kRowBits));
    }
  }
}

void Scaler::vertical(std::uint32_t y, std::uint8_t* out, std::uint32_t* opaque,
                      RowRing& ring) const {
  const std::size_t k = y_.count;
  const std::size_t n = std::size_t{dw_} * 4;
  // The ring slots of this row's taps, found once rather than per value.
  const std::int16_t** tap_rows = ring.taps_rows_.data();
  for (std::size_t t = 0; t < k; ++t) {
    tap_rows[t] = &ring.ring_[(y_.first[y] + t) % k * stride_];
  }
  constexpr std::int32_t round = 1 << (kOutShift - 1);
#if defined(__SSE2__)
  const std::size_t per = (k + 1) / 2;
  const std::int32_t* w = &y_pairs_[y * per];
  const __m128i zero = _mm_setzero_si128();
  const __m128i rounding = _mm_set1_epi32(round);
  const __m128i rgb = _mm_set1_epi32(0x00FFFFFF);
  std::size_t c = 0;
#if defined(MV_BILINEAR_AVX2)
  if (has_avx2()) {
    c = vertical_avx2(tap_rows, w, k, n, out, opaque);
  }
#endif
  // Eight values (two pixels) at a time; ring rows are padded to a multiple of 8.
  for (; c < n; c += 8) {
    __m128i low = zero;
    __m128i high = zero;
    for (std::size_t t = 0; t < per; ++t) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tap_rows[2 * t] + c));
      const __m128i b =
          2 * t + 1 < k ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(tap_rows[2 * t + 1] + c))
                        : zero;
      const __m128i weights = _mm_set1_epi32(w[t]);
      low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights));
      high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), weights));
    }
    low = _mm_srai_epi32(_mm_add_epi32(low, rounding), kOutShift);
    high = _mm_srai_epi32(_mm_add_epi32(high, rounding), kOutShift);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(low, high), zero);
    const __m128i masked = _mm_and_si128(bytes, rgb);
    if (c + 8 <= n) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c), bytes);
      if (opaque != nullptr) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(opaque + c / 4), masked);
      }
    } else {
      const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
      std::memcpy(out + c, &last, 4);
      if (opaque != nullptr) {
        opaque[c / 4] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(masked));
      }
    }
  }
#else
  const std::int16_t* w = &y_.weights[y * k];
  for (std::size_t c = 0; c < n; ++c) {
    std::int32_t sum = 0;
    for (std::size_t t = 0; t < k; ++t) {
      sum += w[t] * tap_rows[t][c];
    }
    out[c] = static_cast<std::uint8_t>(std::clamp((sum + round) >> kOutShift, 0, 255));
  }
  for (std::size_t x = 0; opaque != nullptr && x < dw_; ++x) {
    const std::uint8_t* p = out + x * 4;
    opaque[x] = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }
#endif
}

std::expected<void, Error> Scaler::resize(const resample::Source& src, std::uint32_t dw,
                                          std::uint32_t dh, std::span<std::uint8_t> dst,
                                          std::uint32_t* opaque, std::size_t opaque_stride) {
  if (auto planned = plan(src, dw, dh, dst.size()); !planned) {
    return planned;
  }
  rows(src, 0, dh, dst.data(), opaque, opaque_stride, own_);
  return {};
}

std::expected<void, Error> Scaler::plan(const resample::Source& src, std::uint32_t dw,
                                        std::uint32_t dh, std::size_t dst_size) {
  if (auto sized = resample::check_sizes(src, dw, dh, dst_size); !sized) {
    return sized;
  }
  // Video keeps its shapes from frame to frame: the taps are made once.
  const std::uint64_t x_key = std::uint64_t{src.width} << 32 | dw;
  const std::uint64_t y_key = std::uint64_t{src.height} << 32 | dh;
  if (x_key != planned_x_) {
    planned_x_ = 0;
    make_taps(x_, axis_, src.width, dw);
    make_pairs(x_, x_pairs_);
    planned_x_ = x_key;
    planned_avx2_ = false;
  }
  if (y_key != planned_y_) {
    planned_y_ = 0;
    make_taps(y_, axis_, src.height, dh);
    make_pairs(y_, y_pairs_);
    planned_y_ = y_key;
  }
#if defined(MV_BILINEAR_AVX2)
  if (has_avx2() && !planned_avx2_) {
    make_wide(x_pairs_, (x_.count + 1) / 2, x_wide_);
    planned_avx2_ = true;
  }
#endif
  dw_ = dw;
  stride_ = (std::size_t{dw} * 4 + 7) / 8 * 8;
  return {};
}

void Scaler::rows(const resample::Source& src, std::uint32_t y0, std::uint32_t y1,
                  std::uint8_t* dst, std::uint32_t* opaque, std::size_t opaque_stride,
                  RowRing& ring) const {
  const std::size_t k = y_.count;
  ring.ring_.resize(k * stride_);
  ring.taps_rows_.resize(k);
  ring.held_.assign(k, -1);
  const std::size_t row_bytes = std::size_t{src.width} * 4;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::size_t t = 0; t < k; ++t) {
      const std::uint32_t index = y_.first[y] + static_cast<std::uint32_t>(t);
      const std::size_t slot = index % k;
      if (ring.held_[slot] != index) {
        horizontal(src.bytes.data() + index * row_bytes, &ring.ring_[slot * stride_]);
        ring.held_[slot] = index;
      }
    }
    vertical(y, dst + std::size_t{y} * dw_ * 4,
             opaque == nullptr ? nullptr : opaque + std::size_t{y} * opaque_stride, ring);
  }
}

}  // namespace render::bilinear
