// The SHA-1 block API is deprecated in OpenSSL 3 but is the one whose state
// is a plain struct: copying the keyed HMAC states per packet is then a
// memcpy, where EVP_MD_CTX_copy_ex allocates.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "transport/rtc/srtp_cm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace transport::rtc {
namespace {

// Protects plain RTP and RTCP packets and opens protected ones under one master key. Creation
// derives separate session keys for the two kinds, and both kinds share a table of per-SSRC
// streams with the rollover counter, replay windows and next SRTCP index. Receiving estimates or
// reads the index, checks for replay, checks the tag, decrypts, and then updates the stream;
// sending encrypts first and tags the ciphertext. The cipher context, stream table and use counter
// change without a lock, so calls on one object must not overlap.
constexpr std::size_t kKeyLength = 16, kSaltLength = 14, kAuthKeyLength = 20;
constexpr std::size_t kRtpHeader = 12, kRtcpHeader = 8, kSrtcpIndex = 4;
constexpr std::uint32_t kEncrypted = 0x80000000u, kMaxSrtcpIndex = 0x7fffffffu;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

// Length of the RTP header with CSRCs and extension, if it fits in `n` bytes.
std::optional<std::size_t> rtp_header_length(const std::uint8_t* p, std::size_t n) {
  // Tested before p is read, so an empty packet is refused here too.
  if (n < kRtpHeader) {
    return std::nullopt;
  }
  // The low four bits count CSRCs of 4 bytes. With 2 CSRCs and an extension of 2 words: 12 + 8 =
  // 20, then 4 + 8 more, so the payload starts at byte 32.
  std::size_t len = kRtpHeader + 4 * std::size_t(p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (len + 4 > n) {
      return std::nullopt;
    }
    len += 4 + 4 * std::size_t(be16(p + len + 2));
  }
  if (len > n) {
    return std::nullopt;
  }
  return len;
}

// The AES-CM key derivation with key_derivation_rate 0: the keystream under
// the master key from the block (master salt ^ label at byte 7) << 16.
bool kdf(std::span<const std::uint8_t> master, std::uint8_t label, std::uint8_t* out,
         std::size_t n) {
  // The salt fills bytes 0 to 13; bytes 14 and 15 stay zero as the block counter, which CTR mode
  // steps when the output needs a second block, as the 20-byte authentication key does.
  std::uint8_t iv[16] = {};
  std::memcpy(iv, master.data() + kKeyLength, kSaltLength);
  iv[7] ^= label;
  std::memset(out, 0, n);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // Encrypting zeros in place leaves the bare keystream in `out`.
  const bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, master.data(), iv) == 1 &&
                  EVP_EncryptUpdate(c, out, &len, out, int(n)) == 1 && std::size_t(len) == n;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

}  // namespace

struct SrtpCm::Keys {
  EVP_CIPHER_CTX* cipher = nullptr;  // keyed once; only the IV changes per packet
  SHA_CTX inner{}, outer{};          // SHA-1 after the HMAC pads
  std::array<std::uint8_t, kSaltLength> salt{};

  // Session keys of one kind (RTP labels 0-2, RTCP labels 3-5).
  static std::unique_ptr<Keys> make(std::span<const std::uint8_t> master,
                                    std::uint8_t first_label) {
    // On failure the early return destroys this object, and its destructor frees whatever was set
    // up by then.
    auto k = std::make_unique<Keys>();
    std::uint8_t key[kKeyLength], auth[kAuthKeyLength];
    bool ok = kdf(master, first_label, key, sizeof key) &&
              kdf(master, std::uint8_t(first_label + 1), auth, sizeof auth) &&
              kdf(master, std::uint8_t(first_label + 2), k->salt.data(), k->salt.size());
    if (ok) {
      k->cipher = EVP_CIPHER_CTX_new();
      ok =
          k->cipher && EVP_EncryptInit_ex(k->cipher, EVP_aes_128_ctr(), nullptr, key, nullptr) == 1;
    }
    if (ok) {
      std::uint8_t pad[SHA_CBLOCK];
      // The 20-byte key counts as zero-padded to the 64-byte block, so the last 44 bytes keep the
      // plain pad value. Hashing that block here spares two SHA-1 blocks per packet.
      std::memset(pad, 0x36, sizeof pad);
      for (std::size_t i = 0; i < sizeof auth; ++i) {
        pad[i] ^= auth[i];
      }
      SHA1_Init(&k->inner);
      SHA1_Update(&k->inner, pad, sizeof pad);
      std::memset(pad, 0x5c, sizeof pad);
      for (std::size_t i = 0; i < sizeof auth; ++i) {
        pad[i] ^= auth[i];
      }
      SHA1_Init(&k->outer);
      SHA1_Update(&k->outer, pad, sizeof pad);
      OPENSSL_cleanse(pad, sizeof pad);
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(auth, sizeof auth);
    if (!ok) {
      return nullptr;
    }
    return k;
  }

  ~Keys() {
    EVP_CIPHER_CTX_free(cipher);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(salt.data(), salt.size());
  }

  // AES-CM keystream XORed over `data`, the counter block starting at
  // salt ^ (ssrc << 64) ^ (index << 16).
  bool crypt(std::uint32_t ssrc, std::uint64_t index, std::uint8_t* data, std::size_t n) {
    if (n == 0) {
      return true;
    }
    // Bytes 4 to 7 take the SSRC and 8 to 13 the 48-bit index, leaving 14 and 15 zero for the
    // block counter. A different index thus gives a different keystream for the same sender.
    std::uint8_t iv[16] = {};
    std::memcpy(iv, salt.data(), salt.size());
    for (int i = 0; i < 4; ++i) {
      iv[4 + i] ^= std::uint8_t(ssrc >> (24 - 8 * i));
    }
    for (int i = 0; i < 6; ++i) {
      iv[8 + i] ^= std::uint8_t(index >> (40 - 8 * i));
    }
    int out = 0;
    // A null cipher and key keep the key schedule and reset just the counter block, so nothing
    // carries over from the previous packet.
    return EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(cipher, data, &out, data, int(n)) == 1 && std::size_t(out) == n;
  }

  // HMAC-SHA1 of `data` then `suffix`, cut to the tag length.
  void tag(const std::uint8_t* data, std::size_t n, const std::uint8_t* suffix,
           std::size_t suffix_n, std::uint8_t* out) const {
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    // Work on a copy: the keyed state must stay as it is for the next packet.
    SHA_CTX c = inner;
    SHA1_Update(&c, data, n);
    if (suffix_n) {
      SHA1_Update(&c, suffix, suffix_n);
    }
    SHA1_Final(digest, &c);
    c = outer;
    SHA1_Update(&c, digest, sizeof digest);
    SHA1_Final(digest, &c);
    std::memcpy(out, digest, kTagLength);
    OPENSSL_cleanse(&c, sizeof c);
  }
};

std::expected<std::unique_ptr<SrtpCm>, Error> SrtpCm::create(std::span<const std::uint8_t> master,
                                                             std::size_t max_streams) {
  // The derivation reads 16 key and 14 salt bytes without checking, so the length has to be right
  // from here on.
  if (master.size() != kMasterLength) {
    return std::unexpected(Error{Error::Kind::Crypto, "SRTP key has the wrong length"});
  }
  std::unique_ptr<SrtpCm> s(new SrtpCm);
  s->rtp_keys_ = Keys::make(master, 0);
  s->rtcp_keys_ = Keys::make(master, 3);
  if (!s->rtp_keys_ || !s->rtcp_keys_) {
    return std::unexpected(Error{Error::Kind::Crypto, "SRTP key derivation failed"});
  }
  // With a limit of zero, add would look for a stream to evict in an empty table.
  s->max_streams_ = std::max<std::size_t>(max_streams, 1);
  s->streams_.reserve(s->max_streams_ + 1);
  return s;
}

// Defined here because Keys is incomplete in the header, and unique_ptr needs the full type to
// delete it.
SrtpCm::~SrtpCm() = default;

bool SrtpCm::Window::fresh(std::uint64_t index) const {
  if (!any || index > top) {
    return true;
  }
  // With top 1100, index 76 is 1024 behind and refused, while 77 is 1023 behind and still has its
  // own bit.
  if (top - index >= kWindow) {
    return false;
  }
  const std::uint64_t bit = index % kWindow;
  return !(seen[bit / 64] >> (bit % 64) & 1);
}

void SrtpCm::Window::mark(std::uint64_t index) {
  // A jump of a whole window or more leaves no old bit valid, so clear them together; this also
  // keeps the loop below under kWindow steps. The caller must have had true from fresh: an older
  // index would set the bit of a newer one.
  if (!any || index >= top + kWindow) {
    seen = {};
    any = true;
    top = index;
  }
  // Slots between the old top and the new one now stand for new indices.
  for (; top < index; ++top) {
    // Going from 1100 to 1101 reuses slot 77, which until then stood for index 77.
    const std::uint64_t bit = (top + 1) % kWindow;
    seen[bit / 64] &= ~(std::uint64_t(1) << (bit % 64));
  }
  const std::uint64_t bit = index % kWindow;
  seen[bit / 64] |= std::uint64_t(1) << (bit % 64);
}

SrtpCm::Stream* SrtpCm::find(std::uint32_t ssrc) {
  // Packets tend to come in runs from one sender. After an eviction last_ may be stale, but the
  // bounds and SSRC checks turn that into an ordinary miss.
  if (last_ < streams_.size() && streams_[last_].ssrc == ssrc) {
    return &streams_[last_];
  }
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].ssrc == ssrc) {
      last_ = i;
      return &streams_[i];
    }
  }
  return nullptr;
}

SrtpCm::Stream& SrtpCm::add(std::uint32_t ssrc) {
  // The caller must have found no stream for this SSRC, or there would be two. Eviction moves the
  // last entry into the freed place, so pointers from an earlier find no longer hold after this
  // call.
  if (streams_.size() >= max_streams_) {
    auto oldest =
        std::min_element(streams_.begin(), streams_.end(),
                         [](const Stream& a, const Stream& b) { return a.last_use < b.last_use; });
    *oldest = streams_.back();
    streams_.pop_back();
  }
  // last_use starts at zero, so the caller has to set it, or this stream would be the next one
  // evicted.
  streams_.emplace_back().ssrc = ssrc;
  last_ = streams_.size() - 1;
  return streams_.back();
}

bool SrtpCm::has_stream(std::uint32_t ssrc) const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [&](const Stream& s) { return s.ssrc == ssrc; });
}

// The packet index a sequence number most likely stands for, next to the
// highest one seen (RFC 3711 appendix A); nothing when it would fall before
// the first packet or past the last index.
std::optional<std::uint64_t> SrtpCm::estimate(const Stream& s, std::uint16_t seq) {
  if (!s.rtp_started) {
    return seq;
  }
  // Signed and wider than the counter, so that -1 and 2^32 can be seen and refused below.
  std::int64_t roc = s.roc;
  if (s.highest < 32768) {
    // Highest 1 with rollover 1 and sequence number 65535: the gap is 65534, so the packet is from
    // before the wrap and gets index 65535. The other branch is the reverse: after 65533, number 0
    // belongs to the next rollover.
    if (int(seq) - int(s.highest) > 32768) {
      --roc;
    }
  } else if (int(s.highest) - 32768 > int(seq)) {
    ++roc;
  }
  if (roc < 0 || roc > std::int64_t(UINT32_MAX)) {
    return std::nullopt;
  }
  return std::uint64_t(roc) << 16 | seq;
}

void SrtpCm::advance(Stream& s, std::uint64_t index) {
  // A late packet must not pull the counter back. The started flag matters for a first packet with
  // index 0, which would otherwise pass for an old one.
  if (s.rtp_started && index <= (std::uint64_t(s.roc) << 16 | s.highest)) {
    return;
  }
  s.rtp_started = true;
  s.roc = std::uint32_t(index >> 16);
  s.highest = std::uint16_t(index);
}

std::optional<std::size_t> SrtpCm::unprotect_rtp(std::span<std::uint8_t> packet) {
  if (packet.size() < kRtpHeader + kTagLength) {
    return std::nullopt;
  }
  std::uint8_t* p = packet.data();
  const std::size_t end = packet.size() - kTagLength;
  // Measured against the length without the tag, so a header that claims to reach into the tag is
  // refused.
  const auto header = rtp_header_length(p, end);
  if (!header) {
    return std::nullopt;
  }
  const std::uint32_t ssrc = be32(p + 8);
  Stream* stream = find(ssrc);
  // A new SSRC gets state only once a packet authenticates, so forged ones cost nothing.
  const Stream unknown;
  // An unstarted stream gives rollover 0 and an empty window, so a new sender's index is its bare
  // sequence number.
  const Stream& s = stream ? *stream : unknown;
  const auto index = estimate(s, be16(p + 2));
  if (!index || !s.rtp.fresh(*index)) {
    return std::nullopt;
  }

  std::uint8_t roc[4], tag[kTagLength];
  // The rollover counter is not in the packet but is covered by the tag, so a wrong estimate fails
  // authentication.
  put32(roc, std::uint32_t(*index >> 16));
  // Authenticate before decrypting (RFC 3711 section 3.3), in constant time.
  rtp_keys_->tag(p, end, roc, sizeof roc, tag);
  if (CRYPTO_memcmp(tag, p + end, kTagLength) != 0) {
    return std::nullopt;
  }
  if (!rtp_keys_->crypt(ssrc, *index, p + *header, end - *header)) {
    return std::nullopt;
  }

  if (!stream) {
    stream = &add(ssrc);
  }
  // The replay window moves only for a packet that proved itself.
  advance(*stream, *index);
  stream->rtp.mark(*index);
  stream->last_use = ++uses_;
  return end;
}

std::optional<std::size_t> SrtpCm::unprotect_rtcp(std::span<std::uint8_t> packet) {
  if (packet.size() < kRtcpHeader + kSrtcpIndex + kTagLength) {
    return std::nullopt;
  }
  std::uint8_t* p = packet.data();
  const std::size_t end = packet.size() - kTagLength;
  // The index word sits between the body and the tag; it is sent in full, so nothing has to be
  // estimated.
  const std::size_t trailer = end - kSrtcpIndex;
  const std::uint32_t word = be32(p + trailer);
  const std::uint32_t index = word & kMaxSrtcpIndex;
  const std::uint32_t ssrc = be32(p + 4);
  Stream* stream = find(ssrc);
  if (stream && !stream->rtcp.fresh(index)) {
    return std::nullopt;
  }

  std::uint8_t tag[kTagLength];
  rtcp_keys_->tag(p, end, nullptr, 0, tag);
  if (CRYPTO_memcmp(tag, p + end, kTagLength) != 0) {
    return std::nullopt;
  }
  // With the flag clear the body is already plain, and the tag has covered the flag itself.
  if ((word & kEncrypted) &&
      !rtcp_keys_->crypt(ssrc, index, p + kRtcpHeader, trailer - kRtcpHeader)) {
    return std::nullopt;
  }

  if (!stream) {
    stream = &add(ssrc);
  }
  stream->rtcp.mark(index);
  stream->last_use = ++uses_;
  return trailer;
}

std::optional<std::vector<std::uint8_t>> SrtpCm::protect_rtp(std::span<const std::uint8_t> plain) {
  const auto header = rtp_header_length(plain.data(), plain.size());
  if (!header) {
    return std::nullopt;
  }
  const std::uint32_t ssrc = be32(plain.data() + 8);
  Stream* found = find(ssrc);
  Stream& s = found ? *found : add(ssrc);
  s.last_use = ++uses_;
  const auto index = estimate(s, be16(plain.data() + 2));
  if (!index) {
    return std::nullopt;
  }

  std::vector<std::uint8_t> out(plain.size() + kTagLength);
  std::copy(plain.begin(), plain.end(), out.begin());
  if (!rtp_keys_->crypt(ssrc, *index, out.data() + *header, plain.size() - *header)) {
    return std::nullopt;
  }
  std::uint8_t roc[4];
  put32(roc, std::uint32_t(*index >> 16));
  rtp_keys_->tag(out.data(), plain.size(), roc, sizeof roc, out.data() + plain.size());
  // Moved on after success, so that the next wrap of the sequence number raises the rollover
  // counter.
  advance(s, *index);
  return out;
}

std::optional<std::vector<std::uint8_t>> SrtpCm::protect_rtcp(std::span<const std::uint8_t> plain) {
  if (plain.size() < kRtcpHeader) {
    return std::nullopt;
  }
  const std::uint32_t ssrc = be32(plain.data() + 4);
  Stream* found = find(ssrc);
  Stream& s = found ? *found : add(ssrc);
  s.last_use = ++uses_;
  // Past the last index only a new key may go on.
  if (s.rtcp_sent > kMaxSrtcpIndex) {
    return std::nullopt;
  }
  // Sending index 0x7fffffff leaves the counter at 0x80000000, which the check above refuses from
  // then on; it therefore cannot wrap and repeat a keystream.
  const std::uint32_t index = s.rtcp_sent;

  std::vector<std::uint8_t> out(plain.size() + kSrtcpIndex + kTagLength);
  std::copy(plain.begin(), plain.end(), out.begin());
  if (!rtcp_keys_->crypt(ssrc, index, out.data() + kRtcpHeader, plain.size() - kRtcpHeader)) {
    return std::nullopt;
  }
  put32(out.data() + plain.size(), kEncrypted | index);
  // The tag takes in the index word, so that has to be written first.
  rtcp_keys_->tag(out.data(), plain.size() + kSrtcpIndex, nullptr, 0,
                  out.data() + plain.size() + kSrtcpIndex);
  ++s.rtcp_sent;
  return out;
}

}  // namespace transport::rtc
