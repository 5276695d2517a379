#pragma once
// Splitting an Annex-B access unit into its NAL units.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace codec_h264 {

enum NalType : std::uint8_t {
  kNalSlice = 1,
  kNalIdr = 5,
  kNalSei = 6,
  kNalSps = 7,
  kNalPps = 8,
  kNalAud = 9,
};

inline std::uint8_t nal_type(std::span<const std::uint8_t> nal) {
  return nal.empty() ? 0 : nal[0] & 0x1f;
}

// Yields the NAL units between 3- or 4-byte start codes, trailing zero bytes
// cut and empty units skipped. Input without a leading start code starts with
// a NAL unit.
class NalUnits {
 public:
  explicit NalUnits(std::span<const std::uint8_t> au);

  std::optional<std::span<const std::uint8_t>> next();

 private:
  std::span<const std::uint8_t> rest_;
  bool done_ = false;
};

}  // namespace codec_h264
