// Offer texts: reading never crashes, and whatever reads also gets answered
// (or refused) without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/rtc/sdp.hpp"

using namespace transport::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = sdp::parse_offer(text);
  if (!offer) {
    return 0;
  }
  sdp::LocalConfig local;
  local.video = {{"VP8", 96, 97, "", {"nack", "nack pli"}},
                 {"H264", 98, 99, "profile-level-id=42e01f;packetization-mode=1", {"nack"}}};
  local.extensions = {{4, "urn:ietf:params:rtp-hdrext:sdes:mid"}};
  sdp::LocalParams params{
      "ufrag", "passwordpasswordpassword", "AA:BB", {IpAddr::v4(127, 0, 0, 1), 9}, 1};
  auto answer = sdp::answer(*offer, local, params);
  if (answer) {
    // Our answer is a description our reader takes.
    if (!sdp::parse_offer(answer->text)) {
      __builtin_trap();
    }
  }
  return 0;
}
