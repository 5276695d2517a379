/*
 * Turns a plain description of an RTP packet into wire bytes, and takes RTCP apart again so that
 * tests can check it field by field. On the sending side packetize_h264 makes payloads and build
 * adds header, extensions and padding; annex_b gives the frame that should come out at the far
 * end. On the receiving side split_rtcp cuts a compound into items, which nack_numbers and the rd
 * helpers then read. The helpers keep no state.
 */
#pragma once
// Hand-built RTP and RTCP bytes for the tests, written from the RFC layouts
// and independent of the code under test.
#include <cstdint>
#include <span>
#include <vector>

namespace transport::rtp::testing {

struct Ext {
  std::uint8_t id;
  std::vector<std::uint8_t> value;
};

struct Rtp {
  std::uint8_t pt = 96;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  std::uint32_t ssrc = 0x1111;
  bool marker = false;
  std::vector<std::uint8_t> payload;
  std::vector<Ext> ext;
  bool two_byte = false;
  std::uint8_t padding = 0;
  std::vector<std::uint32_t> csrcs;
  // Extension bytes taken as they are, after the elements: for tests that
  // need the words there but not what they say.
  std::vector<std::uint8_t> raw_ext;
};

inline void be16(std::vector<std::uint8_t>& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
inline void be32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  be16(o, v >> 16);
  be16(o, v & 0xffff);
}
inline void be64(std::vector<std::uint8_t>& o, std::uint64_t v) {
  be32(o, static_cast<std::uint32_t>(v >> 32));
  be32(o, static_cast<std::uint32_t>(v));
}
// There is no bounds check, so i + 1 must lie inside the span. The unsigned 32-bit result lets
// rd32 shift it by 16 without signed overflow.
inline std::uint32_t rd16(std::span<const std::uint8_t> b, std::size_t i) {
  return (b[i] << 8) | b[i + 1];
}
inline std::uint32_t rd32(std::span<const std::uint8_t> b, std::size_t i) {
  return (rd16(b, i) << 16) | rd16(b, i + 2);
}

// Fields are packed as given, without checks: pt has to stay below 128 and csrcs at 15 entries or
// fewer, or they run into neighbouring bits.
inline std::vector<std::uint8_t> build(const Rtp& r) {
  std::vector<std::uint8_t> o;
  const bool x = !r.ext.empty() || !r.raw_ext.empty();
  o.push_back(
      static_cast<std::uint8_t>(0x80 | (r.padding ? 0x20 : 0) | (x ? 0x10 : 0) | r.csrcs.size()));
  o.push_back(static_cast<std::uint8_t>((r.marker ? 0x80 : 0) | r.pt));
  be16(o, r.seq);
  be32(o, r.ts);
  be32(o, r.ssrc);
  for (auto c : r.csrcs) {
    be32(o, c);
  }
  if (x) {
    std::vector<std::uint8_t> e;
    for (const auto& el : r.ext) {
      if (r.two_byte) {
        e.push_back(el.id);
        e.push_back(static_cast<std::uint8_t>(el.value.size()));
      } else {
        // The low four bits hold the length less one, so a value needs 1 to 16 bytes. Id 9 with
        // the text "0" becomes 0x90 0x30, then two zero bytes fill the word.
        e.push_back(static_cast<std::uint8_t>((el.id << 4) | (el.value.size() - 1)));
      }
      e.insert(e.end(), el.value.begin(), el.value.end());
    }
    e.insert(e.end(), r.raw_ext.begin(), r.raw_ext.end());
    while (e.size() % 4) {
      e.push_back(0);
    }
    be16(o, r.two_byte ? 0x1000 : 0xBEDE);
    be16(o, static_cast<std::uint32_t>(e.size() / 4));
    o.insert(o.end(), e.begin(), e.end());
  }
  o.insert(o.end(), r.payload.begin(), r.payload.end());
  if (r.padding) {
    // The last padding byte holds the whole count, itself included: 200 means 199 zeros and then
    // the byte 200.
    for (int i = 1; i < r.padding; ++i) {
      o.push_back(0);
    }
    o.push_back(r.padding);
  }
  return o;
}

inline std::vector<std::uint8_t> text(const char* s) {
  std::vector<std::uint8_t> v;
  for (; *s; ++s) {
    v.push_back(static_cast<std::uint8_t>(*s));
  }
  return v;
}
inline std::vector<std::uint8_t> u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline std::vector<std::uint8_t> u64(std::uint64_t v) {
  std::vector<std::uint8_t> o;
  be64(o, v);
  return o;
}

// One RTCP packet of a compound: type, count/format field and whole bytes.
struct RtcpItem {
  std::uint8_t pt;
  std::uint8_t fmt;
  bool padding;
  std::vector<std::uint8_t> bytes;
};

// Splits a compound RTCP packet; fails the walk (empty result) when a length lies.
inline std::vector<RtcpItem> split_rtcp(std::span<const std::uint8_t> c) {
  // An empty input gives an empty result as well, so callers cannot tell it from a malformed one.
  std::vector<RtcpItem> out;
  std::size_t off = 0;
  while (off < c.size()) {
    if (c.size() - off < 4 || (c[off] >> 6) != 2) {
      return {};
    }
    // The length field counts 32-bit words less one: a PLI has 2 there and takes 12 bytes.
    const std::size_t len = (rd16(c, off + 2) + 1) * 4;
    if (off + len > c.size()) {
      return {};
    }
    out.push_back(RtcpItem{c[off + 1], static_cast<std::uint8_t>(c[off] & 0x1f),
                           (c[off] & 0x20) != 0,
                           std::vector<std::uint8_t>(c.begin() + off, c.begin() + off + len)});
    off += len;
  }
  return out;
}

// Expands generic NACK FCI entries (PID + BLP) into sequence numbers.
inline std::vector<std::uint16_t> nack_numbers(const RtcpItem& n) {
  std::vector<std::uint16_t> seqs;
  // Entries start after the common header and two SSRCs, 12 bytes in all.
  for (std::size_t i = 12; i + 4 <= n.bytes.size(); i += 4) {
    const auto pid = static_cast<std::uint16_t>(rd16(n.bytes, i));
    const auto blp = rd16(n.bytes, i + 2);
    seqs.push_back(pid);
    for (int b = 0; b < 16; ++b) {
      if (blp & (1u << b)) {
        // Bit b stands for pid + b + 1, wrapping at 65536: pid 1001 with mask 0x0005 gives 1001,
        // 1002 and 1004.
        seqs.push_back(static_cast<std::uint16_t>(pid + b + 1));
      }
    }
  }
  return seqs;
}

// RFC 6184 packetiser for tests: NAL units (without start codes) into
// single-NAL or FU-A payloads of at most `mtu` bytes.
inline std::vector<std::vector<std::uint8_t>> packetize_h264(
    const std::vector<std::vector<std::uint8_t>>& nals, std::size_t mtu) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& nal : nals) {
    if (nal.size() <= mtu) {
      out.push_back(nal);
      continue;
    }
    // The NAL header is not copied into the fragments: its top three bits go into the first byte
    // and its type into the second, so the body starts at offset 1. A NAL of 3000 bytes at mtu
    // 1200 gives pieces of 1198, 1198 and 603 bytes.
    const std::uint8_t hdr = nal[0];
    std::size_t off = 1;
    while (off < nal.size()) {
      // The two leading bytes count towards mtu, which must exceed 2 here or the loop would not
      // advance properly. A NAL that gets this far needs at least two fragments, so the start and
      // end bits do not meet in one.
      const std::size_t n = std::min(mtu - 2, nal.size() - off);
      std::vector<std::uint8_t> p{
          static_cast<std::uint8_t>((hdr & 0xe0) | 28),
          static_cast<std::uint8_t>((off == 1 ? 0x80 : 0) | (off + n == nal.size() ? 0x40 : 0) |
                                    (hdr & 0x1f))};
      p.insert(p.end(), nal.begin() + off, nal.begin() + off + n);
      out.push_back(std::move(p));
      off += n;
    }
  }
  return out;
}

inline std::vector<std::uint8_t> annex_b(const std::vector<std::vector<std::uint8_t>>& nals) {
  std::vector<std::uint8_t> o;
  for (const auto& n : nals) {
    // Expected frames are compared byte for byte, so the four-byte start code is required before
    // each NAL, the first included.
    o.insert(o.end(), {0, 0, 0, 1});
    o.insert(o.end(), n.begin(), n.end());
  }
  return o;
}

}  // namespace transport::rtp::testing
