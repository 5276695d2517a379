/*
 * Reads RTP packets in place and converts NTP timestamps to wall time. parse_rtp walks the buffer
 * from front to back and checks each length before using it, and the header it returns holds spans
 * into the caller's bytes, which must outlive it. find_extension and read_extensions both go
 * through each_extension, which decodes either element form and leaves the choice of when to stop
 * to its callback.
 */
#include "transport/rtp/packet.hpp"

namespace transport::rtp {

std::optional<RtpHeader> parse_rtp(std::span<const std::uint8_t> p) {
  // The size test comes first, since it guards p[0] and the fixed-offset loads below.
  if (p.size() < 12 || (p[0] >> 6) != 2) {
    return std::nullopt;
  }
  RtpHeader h;
  const bool padding = (p[0] & 0x20) != 0;
  const bool extension = (p[0] & 0x10) != 0;
  const std::size_t csrcs = p[0] & 0x0f;
  h.marker = (p[1] & 0x80) != 0;
  h.pt = p[1] & 0x7f;
  h.seq = load16(&p[2]);
  h.timestamp = load32(&p[4]);
  h.ssrc = load32(&p[8]);
  std::size_t off = 12 + 4 * csrcs;
  if (off > p.size()) {
    return std::nullopt;
  }
  if (extension) {
    if (off + 4 > p.size()) {
      return std::nullopt;
    }
    h.ext_profile = load16(&p[off]);
    // The length field counts 32-bit words and leaves out the 4-byte block header, so a value of 2
    // means 8 bytes of elements.
    const std::size_t len = std::size_t{load16(&p[off + 2])} * 4;
    off += 4;
    if (off + len > p.size()) {
      return std::nullopt;
    }
    h.ext = p.subspan(off, len);
    off += len;
  }
  std::size_t end = p.size();
  if (padding) {
    // Without this check, a packet with no bytes left would have its last header byte read as the
    // padding count.
    if (end == off) {
      return std::nullopt;
    }
    const std::size_t pad = p[end - 1];
    // The count includes its own byte, so zero is invalid. A count equal to the remaining bytes is
    // accepted and leaves an empty payload.
    if (pad == 0 || pad > end - off) {
      return std::nullopt;
    }
    end -= pad;
  }
  h.payload = p.subspan(off, end - off);
  return h;
}

namespace {

// Walks the extension elements; `f(id, value)` returns false to stop.
template <class F>
void each_extension(const RtpHeader& h, F&& f) {
  const auto e = h.ext;
  std::size_t i = 0;
  if (h.ext_profile == 0xBEDE) {
    while (i < e.size()) {
      const std::uint8_t b = e[i];
      if (b == 0) {  // padding
        ++i;
        continue;
      }
      const std::uint8_t id = b >> 4;
      if (id == 15) {
        return;
      }
      // The low nibble stores the length minus one: 0x10 is id 1 with one byte of data, so this
      // form cannot carry an empty element.
      const std::size_t len = (b & 0x0f) + 1u;
      ++i;
      if (len > e.size() - i) {
        return;
      }
      if (!f(id, e.subspan(i, len))) {
        return;
      }
      i += len;
    }
  } else if ((h.ext_profile & 0xfff0) == 0x1000) {
    // Here the length has its own byte and is stored as it is, so the callback can receive an
    // empty value.
    while (i < e.size()) {
      const std::uint8_t id = e[i];
      if (id == 0) {
        ++i;
        continue;
      }
      if (e.size() - i < 2) {
        return;
      }
      const std::size_t len = e[i + 1];
      i += 2;
      if (len > e.size() - i) {
        return;
      }
      if (!f(id, e.subspan(i, len))) {
        return;
      }
      i += len;
    }
  }
}

std::string_view as_text(std::span<const std::uint8_t> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

std::optional<std::span<const std::uint8_t>> find_extension(const RtpHeader& h, std::uint8_t id) {
  std::optional<std::span<const std::uint8_t>> found;
  each_extension(h, [&](std::uint8_t eid, std::span<const std::uint8_t> v) {
    if (eid != id) {
      return true;
    }
    found = v;
    // Stopping here makes the first element with the id win, whereas read_extensions walks on and
    // lets a later valid repeat replace an earlier one.
    return false;
  });
  return found;
}

Extensions read_extensions(const RtpHeader& h, const ExtensionIds& ids) {
  Extensions out;
  if (h.ext.empty()) {
    return out;
  }
  each_extension(h, [&](std::uint8_t id, std::span<const std::uint8_t> v) {
    if (ids.mid && id == *ids.mid) {
      if (!v.empty()) {
        out.mid = as_text(v);
      }
    } else if (ids.transport_cc && id == *ids.transport_cc) {
      if (v.size() >= 2) {
        out.transport_seq = load16(v.data());
      }
    } else if (ids.abs_capture_time && id == *ids.abs_capture_time) {
      // 8 bytes, or 16 with the estimated clock offset, which we do not use.
      if (v.size() == 8 || v.size() == 16) {
        out.abs_capture_ntp = load64(v.data());
      }
    } else if (ids.rid && id == *ids.rid) {
      if (!v.empty()) {
        out.rid = as_text(v);
      }
    } else if (ids.repaired_rid && id == *ids.repaired_rid) {
      if (!v.empty()) {
        out.repaired_rid = as_text(v);
      }
    }
    return true;
  });
  return out;
}

base::WallTime ntp_to_wall(std::uint64_t ntp) {
  constexpr std::int64_t kNtpToUnix = 2'208'988'800;  // 1900-01-01 to 1970-01-01
  std::int64_t secs = static_cast<std::int64_t>(ntp >> 32);
  if ((secs & 0x80000000) == 0) {
    secs += std::int64_t{1} << 32;
  }
  const std::uint64_t frac = ntp & 0xffffffffu;
  // The fraction is below 2^32, so the product stays under 2^64. For example, 0x80000000 gives
  // 500,000,000 ns.
  const auto nanos = static_cast<std::int64_t>((frac * 1'000'000'000u) >> 32);
  return base::WallTime{} +
         std::chrono::duration_cast<base::WallTime::duration>(
             std::chrono::seconds{secs - kNtpToUnix} + std::chrono::nanoseconds{nanos});
}

}  // namespace transport::rtp
