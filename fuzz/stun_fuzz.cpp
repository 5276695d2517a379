// STUN datagrams: parsing, the integrity check and the ICE-lite answer never
// crash, and nothing without our credentials is answered.
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/rtc/ice.hpp"
#include "transport/rtc/stun.hpp"

using namespace transport::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto m = stun::parse(bytes);
  if (!m) {
    return 0;
  }
  (void)stun::mapped_address(*m);
  IceLite ice("ourU", "our-password-for-fuzzing", "theirU");
  const SocketAddr from{IpAddr::v4(127, 0, 0, 1), 5000};
  auto response = ice.handle(*m, from, base::Instant{});
  if (response) {
    // Only a request carrying our password's MAC gets here.
    if (!stun::integrity_ok(*m, "our-password-for-fuzzing")) {
      __builtin_trap();
    }
    auto r = stun::parse(*response);
    if (!r || !stun::integrity_ok(*r, "our-password-for-fuzzing")) {
      __builtin_trap();
    }
  }
  return 0;
}
