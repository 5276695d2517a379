#pragma once
// What binds a browser presenter's pairing to its gateway session, and its
// offers and answers to that pairing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/common.hpp"

namespace pairing::browser {

// "name VALUE" for each usable a=fingerprint: line, first appearance first,
// without repeats.
std::vector<std::string> dtls_fingerprints(std::string_view sdp);

// The channel binding of a browser pairing, from the gateway session id.
Key binding(std::string_view session_id);

// The SDP's fingerprints bound to the pairing key, the direction and the
// context; none when the SDP has no usable fingerprint.
std::optional<Key> sdp_mac(const Key& key, bool from_room, std::string_view sdp, Bytes context);
std::optional<Key> sdp_mac(const Key& key, bool from_room, std::string_view sdp,
                           std::string_view context);

}  // namespace pairing::browser
