/*
 * Turns RTP payloads into decoder input, appending each packet's share to a buffer the caller owns
 * and reporting its role in the frame. H.264 gains a start code before each NAL unit and keeps one
 * flag between calls for a fragmented unit; VP8 only loses its descriptor and keeps no state.
 */
#include "transport/rtp/depacketizer.hpp"

namespace transport::rtp {

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

void put_start_code(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
}

}  // namespace

// On Malformed, out may already hold earlier units of an aggregation packet, so the caller must
// not use the frame as it stands.
PacketRole H264Depacketizer::append(std::span<const std::uint8_t> p,
                                    std::vector<std::uint8_t>& out) {
  if (p.empty()) {
    return PacketRole::Malformed;
  }
  const std::uint8_t type = p[0] & 0x1f;
  if (type >= 1 && type <= 23) {
    // A whole unit ends any fragment run, so a later middle piece without a new start is refused.
    fu_open = false;
    put_start_code(out);
    out.insert(out.end(), p.begin(), p.end());
    return PacketRole::Head;
  }
  if (type == 24) {  // STAP-A: 16-bit size before each NAL unit
    fu_open = false;
    std::size_t i = 1;
    bool any = false;
    while (i < p.size()) {
      if (p.size() - i < 2) {
        return PacketRole::Malformed;
      }
      const std::size_t n = (std::size_t{p[i]} << 8) | p[i + 1];
      i += 2;
      // Compared with what remains after the size field, so the subtraction cannot wrap.
      if (n == 0 || n > p.size() - i) {
        return PacketRole::Malformed;
      }
      put_start_code(out);
      out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(i),
                 p.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
      any = true;
    }
    return any ? PacketRole::Head : PacketRole::Malformed;
  }
  if (type == 28) {  // FU-A
    if (p.size() < 3) {
      return PacketRole::Malformed;
    }
    const bool start = (p[1] & 0x80) != 0;
    const bool end = (p[1] & 0x40) != 0;
    if (start) {
      put_start_code(out);
      // The unit's own header is not sent; it is rebuilt from the top three bits of the first byte
      // and the type in the second: 0x7c 0x85 gives 0x65.
      out.push_back(static_cast<std::uint8_t>((p[0] & 0xe0) | (p[1] & 0x1f)));
    } else if (!fu_open) {
      return PacketRole::Malformed;  // its start is missing
    }
    out.insert(out.end(), p.begin() + 2, p.end());
    fu_open = !end;
    return start ? PacketRole::Head : PacketRole::Continuation;
  }
  return PacketRole::Ignored;  // STAP-B, MTAP, FU-B and reserved types
}

std::optional<Vp8Descriptor> parse_vp8_descriptor(std::span<const std::uint8_t> p) {
  if (p.empty()) {
    return std::nullopt;
  }
  Vp8Descriptor d;
  const std::uint8_t b0 = p[0];
  d.start = (b0 & 0x10) != 0;
  d.partition = b0 & 0x07;
  std::size_t i = 1;
  if (b0 & 0x80) {  // X: extension byte follows
    if (i >= p.size()) {
      return std::nullopt;
    }
    const std::uint8_t x = p[i++];
    if (x & 0x80) {  // I: picture id, M selects 15 bits
      if (i >= p.size()) {
        return std::nullopt;
      }
      // 0x81 0x23 reads as 0x0123; a byte below 0x80 is the whole id.
      if (p[i] & 0x80) {
        if (i + 1 >= p.size()) {
          return std::nullopt;
        }
        d.picture_id = static_cast<std::uint16_t>(((p[i] & 0x7f) << 8) | p[i + 1]);
        i += 2;
      } else {
        d.picture_id = p[i] & 0x7f;
        i += 1;
      }
    }
    if (x & 0x40) {  // L
      if (i >= p.size()) {
        return std::nullopt;
      }
      d.tl0_pic_idx = p[i++];
    }
    // The byte is present if either flag is set, but only the flagged fields are taken: with both,
    // 0x5a is tid 1, no sync, key index 26.
    if (x & 0x30) {  // T or K share one byte
      if (i >= p.size()) {
        return std::nullopt;
      }
      const std::uint8_t t = p[i++];
      if (x & 0x20) {
        d.tid = t >> 6;
        d.layer_sync = (t & 0x20) != 0;
      }
      if (x & 0x10) {
        d.key_idx = t & 0x1f;
      }
    }
  }
  if (i >= p.size()) {
    return std::nullopt;  // a descriptor without payload is not a packet
  }
  d.size = i;
  return d;
}

PacketRole vp8_append(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out) {
  const auto d = parse_vp8_descriptor(p);
  if (!d) {
    return PacketRole::Malformed;
  }
  out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(d->size), p.end());
  return d->start && d->partition == 0 ? PacketRole::Head : PacketRole::Continuation;
}

}  // namespace transport::rtp
