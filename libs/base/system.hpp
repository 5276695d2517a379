#pragma once
// What the operating system tells every component that asks: random bytes
// and this computer's name.
#include <cstdint>
#include <span>
#include <string>

namespace base {

// Fills the whole span from the kernel's entropy source (getrandom, which
// waits only until the source is first seeded); false when it failed.
bool os_random(std::span<std::uint8_t> out);

// The node name (uname) with each byte that isn't UTF-8 replaced by U+FFFD;
// empty when the system can't say.
std::string host_name();

}  // namespace base
