/*
 * Runs the room's half of the key exchange, once per valid code. start hashes each code with a
 * fresh session identifier and the channel binding into a generator, multiplies it by a random
 * scalar, and hands out the candidates while the scalars stay in runs_. finish pairs replies with
 * runs by index, derives keys from each shared point and looks for the run whose confirmation MAC
 * matches. The scalars serve one finish only and are wiped afterwards.
 */
#include "pairing/pake.hpp"

#include <sodium.h>

#include <algorithm>

#include "pairing/constants.hpp"
#include "pairing/hmac.hpp"

namespace pairing::pake {

using pairing::detail::sodium_ready;

namespace {

constexpr std::size_t kMaxCodes = 4;
constexpr std::size_t kSidBytes = 16;
constexpr std::size_t kShaBlock = 128;

void sha512_update(crypto_hash_sha512_state& st, Bytes part) {
  crypto_hash_sha512_update(&st, part.data(), part.size());
}

// The presenter has to hash the same fields in the same order, or the two sides get different
// generators and no MAC matches.
std::array<std::uint8_t, 64> generator_hash(std::string_view code,
                                            std::span<const std::uint8_t, kSidBytes> sid,
                                            Bytes channel_binding) {
  // The domain string, the code and the padding fill one whole SHA-512 block.
  const auto used = (kCpaceGeneratorDsi.size() + code.size()) % kShaBlock;
  // A 6-character code gives 19 + 6 = 25 used bytes and 103 of padding. The outer remainder turns
  // 128 into 0 when the block is already full.
  const std::size_t pad = (kShaBlock - used) % kShaBlock;
  static constexpr std::array<std::uint8_t, kShaBlock> zeros{};
  // One length byte serves both identities because constants.hpp asserts that each is 16 bytes
  // long.
  static constexpr std::array<std::uint8_t, 1> id_len{16};

  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  sha512_update(st, bytes_of(kCpaceGeneratorDsi));
  sha512_update(st, bytes_of(code));
  sha512_update(st, Bytes(zeros.data(), pad));
  sha512_update(st, sid);
  sha512_update(st, id_len);
  sha512_update(st, bytes_of(kRoomIdentity));
  sha512_update(st, id_len);
  sha512_update(st, bytes_of(kPresenterIdentity));
  sha512_update(st, channel_binding);
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512_final(&st, h.data());
  return h;
}

}  // namespace

namespace detail {

Key generator(std::string_view code, std::span<const std::uint8_t, 16> sid, Bytes channel_binding) {
  const auto h = generator_hash(code, sid, channel_binding);
  return map_to_group(h);
}

}  // namespace detail

namespace {

bool is_zero(std::span<const std::uint8_t> bytes) {
  return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

}  // namespace

std::string_view text(PakeError error) {
  switch (error) {
    case PakeError::InvalidPacket:
      return "invalid pairing packet";
    case PakeError::CandidateCount:
      return "wrong number of pairing candidates";
    case PakeError::Random:
      return "random number generator failed";
  }
  return "invalid pairing packet";
}

namespace detail {

Key map_to_group(std::span<const std::uint8_t, 64> uniform) {
  sodium_ready();
  Key out;
  crypto_core_ristretto255_from_hash(out.data(), uniform.data());
  return out;
}

std::optional<Key> decode_peer_element(std::span<const std::uint8_t, 32> encoding) {
  sodium_ready();
  // libsodium accepts the identity's encoding (all zeros) as a valid point, and
  // canonical encodings are unique, so zeros are the only identity to refuse.
  if (crypto_core_ristretto255_is_valid_point(encoding.data()) != 1) {
    return std::nullopt;
  }
  if (is_zero(encoding)) {
    return std::nullopt;
  }
  Key out;
  std::copy(encoding.begin(), encoding.end(), out.begin());
  return out;
}

}  // namespace detail

// Zeroing comes before clear, which destroys the elements but leaves their bytes in the vector's
// memory.
void ServerPake::wipe() noexcept {
  for (Run& run : runs_) {
    sodium_memzero(run.y.data(), run.y.size());
  }
  runs_.clear();
}

ServerPake::~ServerPake() { wipe(); }

ServerPake& ServerPake::operator=(ServerPake&& other) noexcept {
  // Without this test, self-assignment would wipe the very runs it is meant to keep.
  if (this != &other) {
    wipe();
    runs_ = std::move(other.runs_);
    other.runs_.clear();
  }
  return *this;
}

std::expected<Started, PakeError> ServerPake::start(std::span<const std::string> codes,
                                                    Bytes channel_binding,
                                                    const base::RandomFill& random) {
  if (codes.empty() || codes.size() > kMaxCodes) {
    return std::unexpected(PakeError::CandidateCount);
  }
  sodium_ready();
  Started started{ServerPake{}, {}};
  // Reserving up front keeps push_back from reallocating, which would leave copies of the secret
  // scalars in freed memory.
  started.pake.runs_.reserve(codes.size());
  started.candidates.reserve(codes.size());
  for (const std::string& code : codes) {
    Run run;
    std::span<std::uint8_t, kSidBytes> sid(run.candidate.data(), kSidBytes);
    if (!random(sid)) {
      return std::unexpected(PakeError::Random);
    }

    const auto h = generator_hash(code, sid, channel_binding);
    const Key g = detail::map_to_group(h);

    // Reducing 64 random bytes, far more than the group order of about 252 bits, leaves the scalar
    // with negligible bias.
    std::array<std::uint8_t, 64> wide;
    if (!random(wide)) {
      return std::unexpected(PakeError::Random);
    }
    crypto_core_ristretto255_scalar_reduce(run.y.data(), wide.data());
    sodium_memzero(wide.data(), wide.size());
    // Fails only for a zero scalar or an identity generator: a source that
    // produced those is not one to trust.
    if (crypto_scalarmult_ristretto255(run.ya.data(), run.y.data(), g.data()) != 0) {
      return std::unexpected(PakeError::Random);
    }
    std::copy(run.ya.begin(), run.ya.end(), run.candidate.begin() + kSidBytes);
    started.candidates.push_back(run.candidate);
    started.pake.runs_.push_back(run);
    // runs_ now holds its own copy of the scalar, so the local one can go.
    sodium_memzero(run.y.data(), run.y.size());
  }
  return started;
}

std::expected<std::optional<Match>, PakeError> ServerPake::finish(
    std::span<const Reply> replies) && {
  // Consumed on every way out, so nothing is left to match a replayed answer.
  struct WipeOnExit {
    ServerPake& pake;
    ~WipeOnExit() { pake.wipe(); }
  } consumed{*this};
  // After one finish there are no runs left, so a second call with any replies ends here.
  if (replies.size() != runs_.size()) {
    return std::unexpected(PakeError::CandidateCount);
  }
  std::optional<Match> found;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const Run& run = runs_[i];
    const Reply& reply = replies[i];
    // A wrong packet length fails the whole call, whereas 32 bytes that decode to no usable
    // element only rule out this candidate.
    if (reply.packet.size() != 32) {
      return std::unexpected(PakeError::InvalidPacket);
    }
    const std::span<const std::uint8_t, 32> packet(reply.packet.data(), 32);
    const auto yb = detail::decode_peer_element(packet);
    if (!yb) {
      continue;
    }

    std::array<std::uint8_t, 32> k;
    if (crypto_scalarmult_ristretto255(k.data(), run.y.data(), yb->data()) != 0) {
      continue;
    }

    std::array<std::uint8_t, 64> out;
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    // Hashes the shared point, then the room's element, then the presenter's; both sides must keep
    // this order to reach equal keys.
    sha512_update(st, bytes_of(kCpaceKeyDsi));
    sha512_update(st, k);
    sha512_update(st, run.ya);
    sha512_update(st, *yb);
    crypto_hash_sha512_final(&st, out.data());
    sodium_memzero(k.data(), k.size());

    Key confirm_key;
    Key session_key;
    // Bytes 0 to 31 key the confirmation MACs and bytes 32 to 63 become the session key, so the
    // MACs sent never use the session key.
    std::copy_n(out.begin(), 32, confirm_key.begin());
    std::copy_n(out.begin() + 32, 32, session_key.begin());
    sodium_memzero(out.data(), out.size());

    const Key expected = mac(kPresenterConfirmLabel, confirm_key, run.candidate, packet);
    // ct_eq stands first so that it still runs after a match, and the loop goes on through the
    // remaining runs. If two runs match, the first is kept.
    if (ct_eq(expected, reply.mac) && !found) {
      found = Match{mac(kRoomConfirmLabel, confirm_key, run.candidate, packet), session_key};
    }
    sodium_memzero(confirm_key.data(), confirm_key.size());
    sodium_memzero(session_key.data(), session_key.size());
  }
  return found;
}

Key mac(std::string_view label, const Key& key, std::span<const std::uint8_t, 48> candidate,
        std::span<const std::uint8_t, 32> packet) {
  // Candidate and packet have fixed sizes, so the joined bytes split only one way for a given
  // label. The differing labels keep one side's confirmation from passing as the other's.
  return pairing::detail::hmac32(key, {bytes_of(label), candidate, packet});
}

bool ct_eq(const Key& expected, Bytes received) {
  // The comparison below reads 32 bytes from both sides, so a shorter MAC must be turned away
  // first.
  if (received.size() != expected.size()) {
    return false;
  }
  // sodium_memcmp folds every byte's difference before it decides.
  return sodium_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace pairing::pake
