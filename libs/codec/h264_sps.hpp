#pragma once
// Our reader of H.264 sequence parameter sets: picture size and colour description.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media_types/picture.hpp"

namespace codec_h264::sps {

enum class Error : std::uint8_t {
  Empty,           // "empty SPS"
  EndsEarly,       // "SPS ends early"
  BadExpGolomb,    // "bad Exp-Golomb code in SPS"
  CropTooLarge,    // "cropping larger than the picture"
  SizeOutOfRange,  // "picture size out of range"
};

std::string_view text(Error e);

struct Sps {
  std::uint8_t profile_idc = 0;
  std::uint8_t level_idc = 0;
  std::uint32_t width = 0;  // after cropping
  std::uint32_t height = 0;
  media_types::ColorSpace color;
  friend bool operator==(const Sps&, const Sps&) = default;
};

// "Sps { profile_idc: 100, level_idc: 40, width: 1920, height: 1080, color: ColorSpace { .. } }"
std::string debug(const Sps& s);

// Bit reader over an unescaped payload. The first failure sticks: later reads
// give 0 and leave it in place, so a parse checks error() once per stage.
class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint32_t u(unsigned n);  // n <= 32
  bool flag() { return u(1) != 0; }
  std::uint32_t ue();
  std::int64_t se();

  std::optional<Error> error() const { return error_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;  // in bits
  std::optional<Error> error_;
};

// One scaling list of 16 or 64 entries read and thrown away.
std::expected<void, Error> skip_scaling_list(Bits& bits, unsigned size);

// `nal` is the whole SPS NAL unit, header byte included; `scratch` holds the
// unescaped payload and is reused between calls.
std::expected<Sps, Error> parse(std::span<const std::uint8_t> nal,
                                std::vector<std::uint8_t>& scratch);

}  // namespace codec_h264::sps
