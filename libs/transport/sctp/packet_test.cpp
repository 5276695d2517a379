#include "transport/sctp/packet.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packet(const Bytes& chunks) {
  Bytes p{0x13, 0x88, 0x13, 0x88, 1, 2, 3, 4, 0, 0, 0, 0};
  p.insert(p.end(), chunks.begin(), chunks.end());
  return p;
}

// INIT header: tag, a_rwnd, streams, initial TSN.
const Bytes kInitFixed{0, 0, 0, 1, 0, 1, 0, 0, 4, 0, 4, 0, 0, 0, 0, 9};

Bytes init(std::uint8_t len, const Bytes& params) {
  Bytes c{0x01, 0x00, 0x00, len};
  c.insert(c.end(), kInitFixed.begin(), kInitFixed.end());
  c.insert(c.end(), params.begin(), params.end());
  return c;
}

TEST(PacketCheck, AcceptsWellFormedPackets) {
  const Bytes cases[] = {
      packet(init(20, {})),
      packet(init(24, {0xc0, 0, 0, 4})),
      packet(init(
          26, {0x80, 0x08, 0, 6, 0x82, 0xc0, 0, 0})),  // last parameter's padding outside the chunk
      packet(init(26, {0x80, 0x08, 0, 6, 0x82, 0xc0})),  // and missing at the end of the packet
      packet({0x00, 0x03, 0x00, 0x11, 0, 0, 0, 1, 0, 0, 0,    0, 0, 0, 0, 51,
              'x',  0,    0,    0,  // DATA then SACK
              0x03, 0x00, 0x00, 0x10, 0, 0, 0, 1, 0, 0, 0x10, 0, 0, 0, 0, 0}),
      packet({0x06, 0x00, 0x00, 0x04}),                          // ABORT without causes
      packet({0x04, 0x00, 0x00, 0x0c, 0, 1, 0, 8, 1, 2, 3, 4}),  // HEARTBEAT
  };
  for (const auto& p : cases) {
    EXPECT_TRUE(transport::sctp::well_formed(p)) << p.size();
  }
}

TEST(PacketCheck, RefusesBrokenStructure) {
  const Bytes cases[] = {
      Bytes(11, 0),
      packet({}),                              // no chunk
      packet({0x00, 0x00, 0x00}),              // chunk header cut
      packet({0x00, 0x00, 0x00, 0x02}),        // chunk shorter than its header
      packet({0x00, 0x00, 0x00, 0x20, 1, 2}),  // chunk past the packet
      packet({0x06, 0x00, 0x00, 0x04, 0, 0}),  // stray bytes after the last chunk
      packet(init(22, {0, 0, 0, 0})),          // parameter header across the chunk's end
      packet(init(30, {0xc0, 0, 0, 4, 0x80, 0x08, 0, 4, 0x5b, 0x82, 0, 0})),
      packet(init(24, {0x5b, 0x82, 0, 0})),  // zero-length parameter
      packet(init(24, {0x80, 0x08, 0, 8})),  // parameter past the chunk
      packet(init(19, {})),                  // INIT shorter than its fixed part
      [] {                                   // INIT bundled with another chunk
        Bytes c = init(20, {});
        c.insert(c.end(), {0x06, 0x00, 0x00, 0x04});
        return packet(c);
      }(),
      packet({0x0e, 0x00, 0x00, 0x04, 0x06, 0x00, 0x00, 0x04}),  // SHUTDOWN COMPLETE bundled
      packet({0x06, 0x00, 0x00, 0x06, 0x00, 0x01}),              // ABORT cause cut short
      packet({0x82, 0x00, 0x00, 0x08, 0x00, 0x0d, 0x00,
              0x00}),  // RE-CONFIG with a zero-length parameter
  };
  for (const auto& p : cases) {
    EXPECT_FALSE(transport::sctp::well_formed(p)) << p.size();
  }
}

}  // namespace
