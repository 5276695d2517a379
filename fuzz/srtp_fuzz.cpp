// SRTP/SRTCP with the AES-CM profile: arbitrary bytes must be refused without
// harm, and whatever the sender side protects must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/rtc/srtp_cm.hpp"

namespace {

using transport::rtc::SrtpCm;

std::unique_ptr<SrtpCm> make() {
  std::vector<std::uint8_t> master(SrtpCm::kMasterLength);
  for (std::size_t i = 0; i < master.size(); ++i) {
    master[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  auto s = SrtpCm::create(master, 8);
  if (!s) {
    std::abort();
  }
  return std::move(*s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  static auto sender = make();
  static auto receiver = make();
  const std::uint8_t mode = data[0] & 3;
  std::vector<std::uint8_t> bytes(data + 1, data + size);

  switch (mode) {
    case 0:
      receiver->unprotect_rtp(bytes);
      break;
    case 1:
      receiver->unprotect_rtcp(bytes);
      break;
    case 2:
    case 3: {
      const bool rtcp = mode == 3;
      auto sealed = rtcp ? sender->protect_rtcp(bytes) : sender->protect_rtp(bytes);
      if (!sealed) {
        break;
      }
      auto back = *sealed;
      auto n = rtcp ? receiver->unprotect_rtcp(back) : receiver->unprotect_rtp(back);
      // A fresh protected packet is refused only as a replay or when too old
      // for the window (the sender's index can run ahead of the receiver's).
      if (n && (*n != bytes.size() || std::memcmp(back.data(), bytes.data(), *n) != 0)) {
        std::abort();
      }
      break;
    }
  }
  return 0;
}
