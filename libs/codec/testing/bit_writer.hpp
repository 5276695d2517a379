#pragma once
// For tests: writes H.264 bitstream fields (fixed-width and Exp-Golomb) and
// wraps them as NAL units with emulation prevention.
#include <cstdint>
#include <vector>

namespace codec::testing {

class BitWriter {
 public:
  BitWriter& u(unsigned n, std::uint64_t value);
  BitWriter& ue(std::uint64_t value);
  BitWriter& se(std::int64_t value);
  // The rbsp stop bit and zero bits to the byte's end.
  std::vector<std::uint8_t> finish();

 private:
  std::vector<std::uint8_t> bytes_;
  unsigned bits_ = 0;  // bits used in the last byte, 0 when it is full
};

// NAL header byte followed by the payload with 0x03 inserted where needed.
std::vector<std::uint8_t> nal(std::uint8_t header, const std::vector<std::uint8_t>& rbsp);

// NAL units joined with the given start code (3 or 4 bytes, or 0 for none
// before the first unit and 4 bytes between the others).
std::vector<std::uint8_t> annex_b(const std::vector<std::vector<std::uint8_t>>& units,
                                  unsigned start_code = 4);

}  // namespace codec::testing
