#pragma once
// The room's side of CPace on Ristretto255 with SHA-512: one run per valid
// code, bound to the presenter's channel, with key confirmation.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/system.hpp"
#include "pairing/common.hpp"

namespace pairing::pake {

enum class PakeError { InvalidPacket, CandidateCount, Random };

// "invalid pairing packet", "wrong number of pairing candidates",
// "random number generator failed".
std::string_view text(PakeError error);

// Session identifier (16 bytes) followed by the encoding of the room's point.
using Candidate = std::array<std::uint8_t, 48>;

// A presenter's answer to one candidate, as received (lengths unchecked).
struct Reply {
  std::vector<std::uint8_t> packet;
  std::vector<std::uint8_t> mac;
};

struct Match {
  Key server_mac;   // the room's key confirmation, sent in "pake_ok"
  Key session_key;  // second half of the CPace output
};

struct Started;

class ServerPake {
 public:
  ServerPake(ServerPake&&) noexcept = default;
  ServerPake& operator=(ServerPake&& other) noexcept;
  ServerPake(const ServerPake&) = delete;
  ServerPake& operator=(const ServerPake&) = delete;
  ~ServerPake();

  // One candidate per code, in the order of the codes (1 to 4 codes).
  static std::expected<Started, PakeError> start(std::span<const std::string> codes,
                                                 Bytes channel_binding,
                                                 const base::RandomFill& random = base::os_random);

  // Reply i answers candidate i. A non-match is an empty optional. Consumes the
  // state: its secret scalars are wiped when it goes.
  std::expected<std::optional<Match>, PakeError> finish(std::span<const Reply> replies) &&;

 private:
  struct Run {
    std::array<std::uint8_t, 32> y;   // secret scalar
    std::array<std::uint8_t, 32> ya;  // encoding of y·G
    Candidate candidate;
  };
  ServerPake() = default;
  void wipe() noexcept;
  std::vector<Run> runs_;
};

struct Started {
  ServerPake pake;
  std::vector<Candidate> candidates;
};

// First 32 bytes of HMAC-SHA-512 under `key` over label ‖ candidate ‖ packet.
Key mac(std::string_view label, const Key& key, std::span<const std::uint8_t, 48> candidate,
        std::span<const std::uint8_t, 32> packet);

// True only when `received` is 32 bytes equal to `expected`; never stops at the
// first difference.
bool ct_eq(const Key& expected, Bytes received);

namespace detail {

// The element of the RFC 9496 one-way map of 64 bytes, encoded.
Key map_to_group(std::span<const std::uint8_t, 64> uniform);

// The generator of one candidate's run: the code, the session identifier and
// the channel binding hashed and mapped onto the group.
Key generator(std::string_view code, std::span<const std::uint8_t, 16> sid, Bytes channel_binding);

// A peer's element: none when the bytes are no canonical encoding or encode
// the identity.
std::optional<Key> decode_peer_element(std::span<const std::uint8_t, 32> encoding);

}  // namespace detail

}  // namespace pairing::pake
