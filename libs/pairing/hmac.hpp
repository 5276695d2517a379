#pragma once
// libsodium set-up and HMAC-SHA-512 cut to 32 bytes: the shape of every keyed
// proof of pairing.
#include <initializer_list>

#include "pairing/common.hpp"

namespace pairing::detail {

// Runs sodium_init once (thread-safe); every libsodium user here calls it first.
void sodium_ready();

// HMAC-SHA-512 under `key` over the parts concatenated, first 32 bytes.
Key hmac32(Bytes key, std::initializer_list<Bytes> parts);

}  // namespace pairing::detail
