#pragma once
// Byte types shared by the pairing modules.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pairing {

// A 32-byte value: keys, proofs, channel bindings of fixed size.
using Key = std::array<std::uint8_t, 32>;

using Bytes = std::span<const std::uint8_t>;

// The bytes of a text, for the byte-string parameters.
inline Bytes bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace pairing
