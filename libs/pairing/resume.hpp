#pragma once
// Keyed proofs with which a presenter app takes its held seat back, bound to
// the channel of the connection that carries the attempt.
#include "pairing/common.hpp"

namespace pairing::resume {

// True when `mac` is the presenter's proof for `key` on this channel.
bool check_client(const Key& key, Bytes channel_binding, Bytes mac);

// The room's proof back, sent in "resume_ok".
Key server_mac(const Key& key, Bytes channel_binding);

// The seat's key after a resume proved with `key` on this channel.
Key next_key(const Key& key, Bytes channel_binding);

}  // namespace pairing::resume
