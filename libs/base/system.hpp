#pragma once
// What the operating system tells every component that asks: random bytes
// and this computer's name.
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace base {

// Fills the whole span from the kernel's entropy source (getrandom, which
// waits only until the source is first seeded); false when it failed.
bool os_random(std::span<std::uint8_t> out);

// The one random source every component draws from: fills the whole span,
// true when it did. os_random outside tests; a test passes a fixed or failing
// fill to make the draws it cares about known.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

// An unsigned value of sizeof(T) bytes from `random`, read in native byte
// order; none when the fill failed.
template <std::unsigned_integral T>
std::optional<T> random_value(const RandomFill& random) {
  std::array<std::uint8_t, sizeof(T)> raw{};
  if (!random(raw)) {
    return std::nullopt;
  }
  T value = 0;
  std::memcpy(&value, raw.data(), sizeof value);
  return value;
}

// The node name (uname) with each byte that isn't UTF-8 replaced by U+FFFD;
// empty when the system can't say.
std::string host_name();

}  // namespace base
