/*
 * Reads picture size and colour from an H.264 SPS. parse() strips the escape bytes into the
 * caller's scratch buffer, walks the fields in stream order through Bits, and lets size() turn
 * macroblock counts and cropping into pixels. Nothing separates the fields, so unused ones must
 * still be read in place. The first read error sticks in Bits and makes later reads return 0, so
 * it is checked at a few points instead of after each read.
 */
#include "codec/h264_sps.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace codec_h264::sps {
namespace {

constexpr std::uint64_t kMaxSide = 16384;

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
constexpr std::array<std::uint32_t, 13> kHighProfiles = {100, 110, 122, 244, 44,  83, 86,
                                                         118, 128, 138, 139, 134, 135};

struct Fields {
  std::uint32_t profile_idc = 0;
  std::uint32_t level_idc = 0;
  // Stays 1, meaning 4:2:0, for profiles whose SPS doesn't carry the field.
  std::uint32_t chroma_format_idc = 1;
  std::uint32_t width_mbs_minus1 = 0;
  std::uint32_t height_map_units_minus1 = 0;
  bool frame_mbs_only = true;
  std::array<std::uint32_t, 4> crop{};  // left, right, top, bottom
  media_types::ColorSpace color;
};

// Drops the 03 that encoders insert after two zeros to keep start codes out of the payload. The
// count restarts after each drop, so 00 00 03 00 00 03 becomes 00 00 00 00.
void unescape(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  out.clear();
  unsigned zeros = 0;
  for (const std::uint8_t b : payload) {
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
}

std::expected<void, Error> check(const Bits& bits) {
  if (bits.error()) {
    return std::unexpected(*bits.error());
  }
  return {};
}

std::expected<void, Error> read_chroma_format(Bits& bits, Fields& f) {
  f.chroma_format_idc = bits.ue();
  if (f.chroma_format_idc == 3) {
    bits.u(1);  // separate_colour_plane_flag
  }
  bits.ue();  // bit_depth_luma_minus8
  bits.ue();  // bit_depth_chroma_minus8
  bits.u(1);  // qpprime_y_zero_transform_bypass_flag
  if (bits.flag()) {
    // The first six lists are 4x4 with 16 entries, the others 8x8 with 64; 4:4:4 has four more of
    // the large ones.
    const unsigned lists = f.chroma_format_idc == 3 ? 12 : 8;
    for (unsigned i = 0; i < lists && !bits.error(); ++i) {
      if (bits.flag()) {
        if (auto r = skip_scaling_list(bits, i < 6 ? 16 : 64); !r) {
          return r;
        }
      }
    }
  }
  return check(bits);
}

void read_pic_order(Bits& bits) {
  // Type 2 has no fields of its own, so nothing more is read for it.
  const std::uint32_t type = bits.ue();
  if (type == 0) {
    bits.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (type == 1) {
    bits.u(1);  // delta_pic_order_always_zero_flag
    bits.se();  // offset_for_non_ref_pic
    bits.se();  // offset_for_top_to_bottom_field
    // Each offset takes at least one bit, so a huge count ends at the payload's end.
    const std::uint32_t cycle = bits.ue();
    for (std::uint32_t i = 0; i < cycle && !bits.error(); ++i) {
      bits.se();
    }
  }
}

void read_frame(Bits& bits, Fields& f) {
  bits.ue();  // log2_max_frame_num_minus4
  read_pic_order(bits);
  bits.ue();  // max_num_ref_frames
  bits.u(1);  // gaps_in_frame_num_value_allowed_flag
  f.width_mbs_minus1 = bits.ue();
  f.height_map_units_minus1 = bits.ue();
  f.frame_mbs_only = bits.flag();
  if (!f.frame_mbs_only) {
    bits.u(1);  // mb_adaptive_frame_field_flag
  }
  bits.u(1);  // direct_8x8_inference_flag
  if (bits.flag()) {
    for (std::uint32_t& c : f.crop) {
      c = bits.ue();
    }
  }
}

// Stops after the colour description, as nothing later is used. Absent fields leave the ColorSpace
// defaults.
void read_vui(Bits& bits, Fields& f) {
  if (!bits.flag()) {
    return;
  }
  if (bits.flag()) {  // aspect_ratio_info_present_flag
    // 255 is Extended_SAR, which is followed by an explicit 16-bit width and height.
    if (bits.u(8) == 255) {
      bits.u(16);
      bits.u(16);
    }
  }
  if (bits.flag()) {  // overscan_info_present_flag
    bits.u(1);
  }
  if (!bits.flag()) {  // video_signal_type_present_flag
    return;
  }
  bits.u(3);  // video_format
  f.color.full_range = bits.flag();
  if (bits.flag()) {  // colour_description_present_flag
    bits.u(8);        // colour_primaries
    bits.u(8);        // transfer_characteristics
    // 1 is BT.709; every other code, including 2 for unspecified, maps to Bt601.
    f.color.matrix = bits.u(8) == 1 ? media_types::Matrix::Bt709 : media_types::Matrix::Bt601;
  }
}

// For 1080p in 4:2:0, 119 and 67 give 16 * 120 = 1920 by 16 * 68 = 1088, and a bottom crop of 4 in
// units of 2 rows leaves 1080. The sums are 64-bit because the fields can come close to 2^32.
std::expected<Sps, Error> size(const Fields& f) {
  const std::uint64_t interlace = f.frame_mbs_only ? 1 : 2;
  const std::uint64_t full_w = 16 * (std::uint64_t{f.width_mbs_minus1} + 1);
  const std::uint64_t full_h = 16 * (std::uint64_t{f.height_map_units_minus1} + 1) * interlace;
  std::uint64_t unit_x = 2;
  std::uint64_t unit_y = 1;
  if (f.chroma_format_idc == 0 || f.chroma_format_idc == 3) {
    unit_x = 1;
  } else if (f.chroma_format_idc == 1) {
    unit_y = 2;
  }
  // Field-coded streams count map units and crop rows per field, so both double for the frame.
  unit_y *= interlace;
  const std::uint64_t cut_w = unit_x * (std::uint64_t{f.crop[0]} + f.crop[1]);
  const std::uint64_t cut_h = unit_y * (std::uint64_t{f.crop[2]} + f.crop[3]);
  // Must come before the subtraction, which would wrap around in unsigned arithmetic.
  if (cut_w > full_w || cut_h > full_h) {
    return std::unexpected(Error::CropTooLarge);
  }
  const std::uint64_t w = full_w - cut_w;
  const std::uint64_t h = full_h - cut_h;
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) {
    return std::unexpected(Error::SizeOutOfRange);
  }
  return Sps{static_cast<std::uint8_t>(f.profile_idc), static_cast<std::uint8_t>(f.level_idc),
             static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), f.color};
}

}  // namespace

std::string_view text(Error e) {
  switch (e) {
    case Error::Empty:
      return "empty SPS";
    case Error::EndsEarly:
      return "SPS ends early";
    case Error::BadExpGolomb:
      return "bad Exp-Golomb code in SPS";
    case Error::CropTooLarge:
      return "cropping larger than the picture";
    case Error::SizeOutOfRange:
      return "picture size out of range";
  }
  return "bad SPS";
}

std::string debug(const Sps& s) {
  return fmt::format("Sps {{ profile_idc: {}, level_idc: {}, width: {}, height: {}, color: {} }}",
                     s.profile_idc, s.level_idc, s.width, s.height, media_types::debug(s.color));
}

// Reads n bits, at most 32, highest bit first. If fewer remain it sets the error and leaves the
// position alone. u(0) returns 0, which ue() relies on for the one-bit code.
std::uint32_t Bits::u(unsigned n) {
  if (error_) {
    return 0;
  }
  if (n > data_.size() * 8 - pos_) {
    error_ = Error::EndsEarly;
    return 0;
  }
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++pos_) {
    v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
  }
  return static_cast<std::uint32_t>(v);
}

// Counts leading zeros, then reads that many bits after the 1: 00101 has two zeros and suffix 01,
// so 3 + 1 = 4. At most 31 zeros are accepted, which keeps the result within 32 bits.
std::uint32_t Bits::ue() {
  unsigned zeros = 0;
  while (!error_ && u(1) == 0) {
    // A failed read also returns 0 and must not be counted as a zero bit.
    if (error_) {
      break;
    }
    if (++zeros >= 32) {
      error_ = Error::BadExpGolomb;
    }
  }
  if (error_) {
    return 0;
  }
  const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + u(zeros);
  return error_ ? 0 : static_cast<std::uint32_t>(value);
}

// Maps 1, 2, 3, 4 to 1, -1, 2, -2.
std::int64_t Bits::se() {
  const std::int64_t k = ue();
  return (k % 2 == 1) ? (k + 1) / 2 : -(k / 2);
}

// The values are dropped, but they must be computed: once next becomes 0 the stream holds no more
// deltas for this list.
std::expected<void, Error> skip_scaling_list(Bits& bits, unsigned size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (unsigned i = 0; i < size; ++i) {
    if (next != 0) {
      const std::int64_t delta = bits.se();
      if (bits.error()) {
        return std::unexpected(*bits.error());
      }
      // % can be negative in C++: 8 - 10 gives -2, which the added 256 turns into 254.
      next = ((last + delta) % 256 + 256) % 256;
    }
    if (next != 0) {
      last = next;
    }
  }
  return {};
}

std::expected<Sps, Error> parse(std::span<const std::uint8_t> nal,
                                std::vector<std::uint8_t>& scratch) {
  if (nal.empty()) {
    return std::unexpected(Error::Empty);
  }
  // The first byte is the NAL header, not payload.
  unescape(nal.subspan(1), scratch);
  Bits bits(scratch);
  Fields f;
  f.profile_idc = bits.u(8);
  bits.u(8);  // constraint flags, reserved bits
  f.level_idc = bits.u(8);
  bits.ue();  // seq_parameter_set_id
  if (auto r = check(bits); !r) {
    return std::unexpected(r.error());
  }
  if (std::ranges::find(kHighProfiles, f.profile_idc) != kHighProfiles.end()) {
    if (auto r = read_chroma_format(bits, f); !r) {
      return std::unexpected(r.error());
    }
  }
  read_frame(bits, f);
  read_vui(bits, f);
  // Without this check, the zeros returned after an early end could pass as a small but valid
  // picture size.
  if (auto r = check(bits); !r) {
    return std::unexpected(r.error());
  }
  return size(f);
}

}  // namespace codec_h264::sps
