/*
 * Reduces an SDP to its normalised DTLS fingerprints and authenticates them under a pairing key.
 * sdp_mac() collects the entries, joins them with LF and hands them to the HMAC together with a
 * label, the sender's role and the context. Both ends must arrive at the same bytes, so the
 * normalising, the entry order and the field order are all part of the protocol. binding() is
 * separate: it keys an HMAC of the session id with a fixed constant.
 */
#include "pairing/browser.hpp"

#include <array>
#include <cstdint>
#include <unordered_set>

#include "base/text.hpp"
#include "pairing/constants.hpp"
#include "pairing/hmac.hpp"

namespace pairing::browser {

namespace {

constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Most significant byte first: a length of 300 becomes 00 00 01 2c. Only the low 32 bits are kept.
std::array<std::uint8_t, 4> be32(std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace

std::vector<std::string> dtls_fingerprints(std::string_view sdp) {
  std::vector<std::string> entries;
  std::unordered_set<std::string> seen;  // keeps long peer SDPs linear
  std::size_t begin = 0;
  // With <= a begin equal to the size still yields one empty line, which the prefix check skips.
  // After a last line without LF, begin is size + 1 and the loop ends.
  while (begin <= sdp.size()) {
    std::size_t end = sdp.find('\n', begin);
    if (end == std::string_view::npos) {
      end = sdp.size();
    }
    // A CR before the LF is white space, so the trim takes it off too.
    const std::string_view line = base::trim(sdp.substr(begin, end - begin));
    begin = end + 1;
    if (!line.starts_with(kFingerprintPrefix)) {
      continue;
    }
    const auto tokens = base::split_white_space(line.substr(kFingerprintPrefix.size()));
    // Exactly a hash name and a value; a missing value or a third token drops the line without
    // failing the SDP.
    if (tokens.size() != 2) {
      continue;
    }
    // Name in lower case, value in upper case, so "SHA-256 ab:cd" and "sha-256 AB:CD" count as one
    // entry.
    std::string entry = base::ascii_lower(tokens[0]);
    entry.push_back(' ');
    for (char c : tokens[1]) {
      entry.push_back(ascii_upper(c));
    }
    if (seen.insert(entry).second) {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

Key binding(std::string_view session_id) {
  return pairing::detail::hmac32(bytes_of(kBrowserBindingKey), {bytes_of(session_id)});
}

std::optional<Key> sdp_mac(const Key& key, bool from_room, std::string_view sdp, Bytes context) {
  const auto entries = dtls_fingerprints(sdp);
  // Without a fingerprint there is nothing to bind, so the caller gets no MAC instead of one over
  // an empty text.
  if (entries.empty()) {
    return std::nullopt;
  }
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) {
      joined.push_back('\n');
    }
    joined += entry;
  }
  const std::string_view role = from_room ? kRoomRole : kBrowserRole;
  // Each field is preceded by its length, so bytes can't move between neighbours unnoticed: "ab" +
  // "c" and "a" + "bc" give different input. The arrays are named because the argument list refers
  // to their bytes.
  const auto label_len = be32(kSdpBindingLabel.size());
  const auto role_len = be32(role.size());
  const auto text_len = be32(joined.size());
  const auto context_len = be32(context.size());
  return pairing::detail::hmac32(
      key, {label_len, bytes_of(kSdpBindingLabel), role_len, bytes_of(role), text_len,
            bytes_of(joined), context_len, context});
}

std::optional<Key> sdp_mac(const Key& key, bool from_room, std::string_view sdp,
                           std::string_view context) {
  return sdp_mac(key, from_room, sdp, bytes_of(context));
}

}  // namespace pairing::browser
