/*
 * Packs values into bytes from the most significant bit down. The Exp-Golomb writers end up in u,
 * which opens a new byte whenever the last one is full. finish pads the payload to a whole byte,
 * nal escapes it, and annex_b puts start codes around the units.
 */
#include "codec/testing/bit_writer.hpp"

#include <bit>

namespace codec::testing {

BitWriter& BitWriter::u(unsigned n, std::uint64_t value) {
  for (unsigned i = n; i-- > 0;) {
    if (bits_ == 0) {
      bytes_.push_back(0);
    }
    bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << (7 - bits_));
    bits_ = (bits_ + 1) % 8;
  }
  return *this;
}

BitWriter& BitWriter::ue(std::uint64_t value) {
  const std::uint64_t code = value + 1;
  const unsigned len = static_cast<unsigned>(std::bit_width(code));
  // Value 3 gives code 4, three bits long, so two zeros and then 100 go out.
  u(len - 1, 0);
  return u(len, code);
}

BitWriter& BitWriter::se(std::int64_t value) {
  // Maps 1, -1, 2, -2 to 1, 2, 3, 4, and 0 to itself.
  return ue(value > 0 ? static_cast<std::uint64_t>(2 * value - 1)
                      : static_cast<std::uint64_t>(-2 * value));
}

std::vector<std::uint8_t> BitWriter::finish() {
  u(1, 1);
  while (bits_ != 0) {
    u(1, 0);
  }
  return bytes_;
}

std::vector<std::uint8_t> nal(std::uint8_t header, const std::vector<std::uint8_t>& rbsp) {
  std::vector<std::uint8_t> out = {header};
  unsigned zeros = 0;
  for (const std::uint8_t b : rbsp) {
    // After two zeros a 1 would read as a start code, so 00 00 01 goes out as 00 00 03 01.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<std::uint8_t> annex_b(const std::vector<std::vector<std::uint8_t>>& units,
                                  unsigned start_code) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const unsigned len = (i == 0 || start_code == 3) ? start_code : 4;
    for (unsigned k = 0; k + 1 < len; ++k) {
      out.push_back(0);
    }
    if (len != 0) {
      out.push_back(1);
    }
    out.insert(out.end(), units[i].begin(), units[i].end());
  }
  return out;
}

}  // namespace codec::testing
