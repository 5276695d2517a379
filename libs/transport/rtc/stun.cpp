/*
 * Reads and writes STUN binding messages as flat byte vectors. Writers start from a 20-byte
 * header, append attributes and finish with seal, which must come last because its HMAC and CRC
 * cover everything before them. Reading goes the other way: parse checks the layout and the
 * fingerprint without needing a key, and records where the integrity attribute sits so that
 * integrity_ok can check it once the caller knows the key. A Message borrows the bytes it was
 * parsed from, so they must outlive it.
 */
#include "transport/rtc/stun.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace transport::rtc::stun {
namespace {

constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kIntegrity = 0x0008;
constexpr std::uint16_t kXorMapped = 0x0020;
constexpr std::uint16_t kPriority = 0x0024;
constexpr std::uint16_t kUseCandidate = 0x0025;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(std::uint8_t(x >> 8));
  v.push_back(std::uint8_t(x));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put16(v, std::uint16_t(x >> 16));
  put16(v, std::uint16_t(x));
}
// Overwrites bytes 2 and 3, so the header must already be there. The length leaves out the 20
// header bytes.
void set_length(std::vector<std::uint8_t>& v, std::size_t len) {
  v[2] = std::uint8_t(len >> 8);
  v[3] = std::uint8_t(len);
}

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

std::vector<std::uint8_t> header(std::uint16_t type,
                                 const std::array<std::uint8_t, 12>& transaction) {
  std::vector<std::uint8_t> v;
  v.reserve(128);
  put16(v, type);
  // Placeholder for the length, which seal fills in.
  put16(v, 0);
  put32(v, kMagicCookie);
  v.insert(v.end(), transaction.begin(), transaction.end());
  return v;
}

// Appends MESSAGE-INTEGRITY and FINGERPRINT, fixing the length field for each.
void seal(std::vector<std::uint8_t>& v, std::string_view key) {
  // The HMAC covers a length that already counts MESSAGE-INTEGRITY (RFC 8489 section 14.5).
  set_length(v, v.size() - 20 + 24);
  // Must run before the attribute is appended, since the MAC covers only what precedes it. The 24
  // added above is a 4-byte attribute header plus the 20-byte MAC: a 40-byte message is hashed
  // with length 44.
  auto mac = hmac_sha1(key, v);
  put16(v, kIntegrity);
  put16(v, 20);
  v.insert(v.end(), mac.begin(), mac.end());
  // The CRC likewise covers a length that counts its own 8 bytes, so the length is raised before
  // the CRC is taken and FINGERPRINT is appended after.
  set_length(v, v.size() - 20 + 8);
  auto crc = crc32(v) ^ kFingerprintXor;
  put16(v, kFingerprint);
  put16(v, 4);
  put32(v, crc);
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe. Entry i is the CRC step for one byte of value i, in the reflected bit order that
  // the right shifts below rely on.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : bytes) {
    c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

std::optional<Message> parse(std::span<const std::uint8_t> bytes) {
  // STUN has zeros in the top two bits of its first byte, where RTP and RTCP carry version 2, so
  // such packets drop out here.
  if (bytes.size() < 20 || (bytes[0] & 0xC0) != 0) {
    return std::nullopt;
  }
  const std::size_t len = be16(&bytes[2]);
  // The length has to match exactly: trailing bytes are refused just like a truncated message.
  if (len % 4 != 0 || len + 20 != bytes.size() || be32(&bytes[4]) != kMagicCookie) {
    return std::nullopt;
  }
  Message m;
  m.type = be16(&bytes[0]);
  std::memcpy(m.transaction.data(), &bytes[8], 12);
  m.bytes = bytes;
  std::size_t at = 20;
  bool after_integrity = false;
  while (at < bytes.size()) {
    if (at + 4 > bytes.size()) {
      return std::nullopt;
    }
    const std::uint16_t type = be16(&bytes[at]);
    const std::size_t alen = be16(&bytes[at + 2]);
    // Values are padded to 4 bytes but the length field is not: 9 bytes of value take up 12.
    const std::size_t padded = (alen + 3) & ~std::size_t(3);
    if (at + 4 + padded > bytes.size()) {
      return std::nullopt;
    }
    // An empty attribute may end the message: its value points past the end.
    const std::uint8_t* value = bytes.data() + at + 4;
    // Checked even after MESSAGE-INTEGRITY, which normally comes before it.
    if (type == kFingerprint) {
      // Must be last and must match the CRC of everything before it.
      if (alen != 4 || at + 8 != bytes.size()) {
        return std::nullopt;
      }
      if ((crc32(bytes.first(at)) ^ kFingerprintXor) != be32(value)) {
        return std::nullopt;
      }
    } else if (!after_integrity) {
      // Attributes after MESSAGE-INTEGRITY aren't covered by it, so they are ignored.
      switch (type) {
        case kUsername:
          if (alen > 513) {
            return std::nullopt;
          }
          m.username = std::string_view(reinterpret_cast<const char*>(value), alen);
          break;
        case kIntegrity:
          if (alen != 20) {
            return std::nullopt;
          }
          // Only the position is kept. A message with a wrong MAC still parses, so callers must
          // ask integrity_ok before acting on it.
          m.integrity_at = at;
          after_integrity = true;
          break;
        case kUseCandidate:
          m.use_candidate = true;
          break;
        case kPriority:
          if (alen != 4) {
            return std::nullopt;
          }
          m.priority = be32(value);
          break;
        default:
          break;
      }
    }
    at += 4 + padded;
  }
  return m;
}

// Rebuilds what the sender hashed: the bytes before the attribute, with the length set as if the
// message ended right after it. Without that the length would also count a following FINGERPRINT
// and the MAC would not match. The offset must come from parse, which made sure that 20 bytes of
// MAC follow the attribute header.
bool integrity_ok(const Message& m, std::string_view key) {
  if (!m.integrity_at) {
    return false;
  }
  const std::size_t at = *m.integrity_at;
  std::vector<std::uint8_t> covered(m.bytes.begin(), m.bytes.begin() + std::ptrdiff_t(at));
  set_length(covered, at - 20 + 24);
  auto mac = hmac_sha1(key, covered);
  // Compares in constant time, so the duration does not tell how many bytes matched.
  return CRYPTO_memcmp(mac.data(), &m.bytes[at + 4], 20) == 0;
}

std::vector<std::uint8_t> binding_success(const std::array<std::uint8_t, 12>& transaction,
                                          const SocketAddr& mapped, std::string_view key) {
  auto v = header(kBindingSuccess, transaction);
  put16(v, kXorMapped);
  // One zero byte, one family byte, two of port, then 4 or 16 of address.
  put16(v, mapped.ip.v6 ? 20 : 8);
  v.push_back(0);
  v.push_back(mapped.ip.v6 ? 2 : 1);
  // XORed with the cookie so NATs that rewrite addresses in payloads leave it alone.
  put16(v, std::uint16_t(mapped.port ^ (kMagicCookie >> 16)));
  std::uint8_t mask[16];
  for (int i = 0; i < 4; ++i) {
    mask[i] = std::uint8_t(kMagicCookie >> (24 - 8 * i));
  }
  std::memcpy(mask + 4, transaction.data(), 12);
  for (int i = 0; i < (mapped.ip.v6 ? 16 : 4); ++i) {
    v.push_back(std::uint8_t(mapped.ip.bytes[i] ^ mask[i]));
  }
  seal(v, key);
  return v;
}

std::vector<std::uint8_t> binding_request(const std::array<std::uint8_t, 12>& transaction,
                                          std::string_view username, std::string_view key,
                                          bool use_candidate) {
  auto v = header(kBindingRequest, transaction);
  put16(v, kUsername);
  put16(v, std::uint16_t(username.size()));
  v.insert(v.end(), username.begin(), username.end());
  // The header is 20 bytes, so aligning the whole vector aligns the attribute. "a:b" gets one
  // zero, while its length field stays 3.
  while (v.size() % 4) {
    v.push_back(0);
  }
  put16(v, kPriority);
  put16(v, 4);
  put32(v, 1853824767);
  if (use_candidate) {
    put16(v, kUseCandidate);
    // Has no value: its presence is the signal.
    put16(v, 0);
  }
  seal(v, key);
  return v;
}

// Walks the attributes again, because parse does not keep this one. The first attribute of a
// plausible size decides: if its family and length disagree the result is none, even if another
// follows.
std::optional<SocketAddr> mapped_address(const Message& m) {
  std::size_t at = 20;
  while (at + 4 <= m.bytes.size()) {
    const std::uint16_t type = be16(&m.bytes[at]);
    const std::size_t alen = be16(&m.bytes[at + 2]);
    const std::uint8_t* value = m.bytes.data() + at + 4;
    if (type == kXorMapped && (alen == 8 || alen == 20) && at + 4 + alen <= m.bytes.size()) {
      SocketAddr out;
      out.ip.v6 = value[1] == 2;
      if ((out.ip.v6 && alen != 20) || (!out.ip.v6 && (alen != 8 || value[1] != 1))) {
        return std::nullopt;
      }
      out.port = std::uint16_t(be16(value + 2) ^ (kMagicCookie >> 16));
      std::uint8_t mask[16];
      for (int i = 0; i < 4; ++i) {
        mask[i] = std::uint8_t(kMagicCookie >> (24 - 8 * i));
      }
      std::memcpy(mask + 4, m.transaction.data(), 12);
      for (int i = 0; i < (out.ip.v6 ? 16 : 4); ++i) {
        out.ip.bytes[i] = value[4 + i] ^ mask[i];
      }
      return out;
    }
    at += 4 + ((alen + 3) & ~std::size_t(3));
  }
  return std::nullopt;
}

}  // namespace transport::rtc::stun
