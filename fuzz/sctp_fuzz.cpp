// SCTP packets from a peer into an association that is up with a channel
// open: nothing crashes or spins, and the association stays usable for calls.
// The input is a list of records [flags][len hi][len lo][bytes]; flags choose
// whether the live ports and tag and a valid checksum are patched in, so the
// bytes reach chunk parsing instead of dying at the checksum.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <usrsctp.h>

#include "transport/sctp/association.hpp"

using transport::sctp::Association;
using Bytes = std::vector<std::uint8_t>;

namespace {

base::Instant now = std::chrono::steady_clock::now();

void pump(Association& a, Association& b, Bytes* tag_to_a) {
  for (int round = 0; round < 50; ++round) {
    bool moved = false;
    while (auto p = a.poll_transmit()) {
      moved = true;
      b.handle_packet(*p);
    }
    while (auto p = b.poll_transmit()) {
      moved = true;
      if (tag_to_a != nullptr && p->size() >= 8) {
        tag_to_a->assign(p->begin(), p->begin() + 8);
      }
      a.handle_packet(*p);
    }
    while (a.poll_event()) {}
    while (b.poll_event()) {}
    if (!moved) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ours = Association::create(5000, 5000, 65536);
  auto peer = Association::create(5000, 5000, 0);
  if (!ours || !peer) {
    __builtin_trap();
  }
  Bytes header;  // ports and the tag our end expects
  pump(**ours, **peer, &header);
  if (!(*ours)->established() || !(*peer)->established()) {
    __builtin_trap();
  }
  (*peer)->open_channel(0, "control");
  pump(**ours, **peer, &header);
  if (!(*ours)->is_open(0)) {
    __builtin_trap();
  }

  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t flags = data[at];
    const std::size_t len = static_cast<std::size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    Bytes packet(data + at, data + at + std::min(len, size - at));
    at += packet.size();
    if ((flags & 1) && packet.size() >= 8 && header.size() == 8) {
      std::memcpy(packet.data(), header.data(), 8);
    }
    if ((flags & 2) && packet.size() >= 12) {
      std::memset(packet.data() + 8, 0, 4);
      const std::uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
      std::memcpy(packet.data() + 8, &crc, 4);
    }
    (*ours)->handle_packet(packet);
    if (flags & 4) {
      now += std::chrono::milliseconds(200);
      (*ours)->handle_timeout(now);
      (*peer)->handle_timeout(now);
    }
    pump(**ours, **peer, nullptr);
    const std::uint8_t msg[] = {'x'};
    (void)(*ours)->send(0, msg, flags & 8);
  }
  pump(**ours, **peer, nullptr);
  return 0;
}
