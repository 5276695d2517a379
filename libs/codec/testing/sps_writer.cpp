/*
 * Writes an SPS field by field in the order the H.264 syntax gives them, then escapes it and adds
 * the header byte through nal. Flags in SpsFields decide which optional groups appear, and each
 * flag bit is written before the group it announces, so moving a call shifts every later field for
 * a parser.
 */
#include "codec/testing/sps_writer.hpp"

#include "codec/testing/bit_writer.hpp"

namespace codec::testing {
namespace {

void write_vui(BitWriter& w, const SpsFields& f) {
  w.u(1, f.aspect_ratio_255 ? 1 : 0);
  if (f.aspect_ratio_255) {
    // 255 announces an explicit sample aspect ratio, so its two 16-bit sides, 4 and 3, must
    // follow.
    w.u(8, 255).u(16, 4).u(16, 3);
  }
  w.u(1, 1).u(1, 0);  // overscan info: present, not appropriate
  w.u(1, f.full_range ? 1 : 0);
  if (f.full_range) {
    w.u(3, 5).u(1, *f.full_range ? 1 : 0);
    w.u(1, f.matrix_coefficients ? 1 : 0);
    if (f.matrix_coefficients) {
      w.u(8, 1).u(8, 1).u(8, *f.matrix_coefficients);
    }
  }
  w.u(1, 0);  // chroma_loc_info_present_flag, never read
}

}  // namespace

std::vector<std::uint8_t> sps_nal(const SpsFields& f) {
  BitWriter w;
  w.u(8, f.profile_idc).u(8, 0).u(8, f.level_idc).ue(f.sps_id);
  if (f.profile_idc == 100 || f.profile_idc == 110 || f.profile_idc == 122 ||
      f.profile_idc == 244) {
    w.ue(f.chroma_format_idc);
    if (f.chroma_format_idc == 3) {
      w.u(1, 0);
    }
    w.ue(0).ue(0).u(1, 0).u(1, f.scaling_lists ? 1 : 0);
    if (f.scaling_lists) {
      // 4:4:4 has six 8x8 lists instead of two, after the six 4x4 ones.
      const unsigned lists = f.chroma_format_idc == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists; ++i) {
        w.u(1, 1);
        const unsigned size = i < 6 ? 16 : 64;
        for (unsigned k = 0; k < size; ++k) {
          // Scales start from 8 and run 11, 9, 12, 10, so each pair of deltas gains one.
          w.se(k % 2 == 0 ? 3 : -2);  // climbs, never reaches a zero scale
        }
      }
    }
  }
  w.ue(0).ue(f.poc_type);
  if (f.poc_type == 0) {
    w.ue(2);
  } else if (f.poc_type == 1) {
    // The ue(3) is the count of the three signed offsets behind it.
    w.u(1, 0).se(-1).se(2).ue(3).se(1).se(-2).se(3);
  }
  w.ue(1).u(1, 0).ue(f.width_mbs - 1).ue(f.height_map_units - 1).u(1, f.frame_mbs_only ? 1 : 0);
  if (!f.frame_mbs_only) {
    w.u(1, 0);
  }
  w.u(1, 1).u(1, f.crop ? 1 : 0);
  if (f.crop) {
    for (const std::uint32_t c : *f.crop) {
      w.ue(c);
    }
  }
  w.u(1, f.vui ? 1 : 0);
  if (f.vui) {
    write_vui(w, f);
  }
  return nal(0x67, w.finish());
}

}  // namespace codec::testing
