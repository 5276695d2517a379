#pragma once
// For tests: builds SPS NAL units with chosen fields.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace codec::testing {

struct SpsFields {
  std::uint8_t profile_idc = 66;
  std::uint8_t level_idc = 30;
  std::uint32_t sps_id = 0;
  std::uint32_t chroma_format_idc = 1;  // written for high profiles only
  bool scaling_lists = false;           // every list present, with non-trivial deltas
  std::uint32_t poc_type = 2;
  std::uint32_t width_mbs = 120;
  std::uint32_t height_map_units = 68;
  bool frame_mbs_only = true;
  std::optional<std::array<std::uint32_t, 4>> crop;  // left, right, top, bottom
  bool vui = false;
  bool aspect_ratio_255 = false;
  std::optional<bool> full_range;  // video signal type present when set
  std::optional<std::uint8_t> matrix_coefficients;
};

// The whole NAL unit, header byte 0x67 included.
std::vector<std::uint8_t> sps_nal(const SpsFields& f);

}  // namespace codec::testing
