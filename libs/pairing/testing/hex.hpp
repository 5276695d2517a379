/*
 * Wraps the base library's hex routines for tests, turning a failed decode into an exception so
 * that callers get plain bytes.
 */
#pragma once
// Hex helpers for the pairing tests.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace pairing::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto bytes = base::from_hex(hex);
  if (!bytes) {
    throw std::invalid_argument("not hex");
  }
  return std::move(*bytes);
}

template <typename Range>
std::string to_hex(const Range& bytes) {
  // The span needs a range that stores its bytes contiguously.
  return base::hex(std::span<const std::uint8_t>(std::data(bytes), std::size(bytes)));
}

}  // namespace pairing::testing
