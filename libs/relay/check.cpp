// Address rules of the gateway server, shared with the console's relay form.
#include <charconv>

#include "base/text.hpp"
#include "relay/connection.hpp"

namespace relay {

// The scheme is matched exactly and in lower case; allow_http adds plain http to it, with the same
// rules for the rest.
std::optional<Error> check_server(std::string_view server, bool allow_http) {
  std::string_view rest;
  if (server.starts_with("https://")) {
    rest = server.substr(8);
  } else if (allow_http && server.starts_with("http://")) {
    rest = server.substr(7);
  } else {
    return Error{Error::Kind::AddressScheme, {}};
  }
  const bool bad = rest.empty() || rest.find_first_of("/? #@") != std::string_view::npos;
  if (bad) {
    return Error{Error::Kind::AddressForm, {}};
  }
  return std::nullopt;
}

// "gw:8443" gives "gw" and 8443. A port that is empty, not a number or above 65535 leaves the
// whole text as the host: "gw:70000" keeps its colon and gets the default port. In "[::1]" the
// last colon is followed by "1]", which is no number, so the host becomes "::1".
std::pair<std::string, std::uint16_t> split_authority(std::string_view authority,
                                                      std::uint16_t default_port) {
  std::string_view host = authority;
  std::uint16_t port = default_port;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    // from_chars takes no leading plus sign, so it is dropped first; "gw:+443" means port 443.
    if (digits.starts_with('+')) {
      digits.remove_prefix(1);
    }
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    unsigned value = 0;
    if (all_digits) {
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (r.ec == std::errc{} && value <= 65535) {
        host = authority.substr(0, colon);
        port = static_cast<std::uint16_t>(value);
      }
    }
  }
  while (host.starts_with('[')) {
    host.remove_prefix(1);
  }
  while (host.ends_with(']')) {
    host.remove_suffix(1);
  }
  return {std::string(host), port};
}

bool valid_dns_name(std::string_view host) {
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  if (host.empty() || host.size() > 253) {
    return false;
  }
  std::size_t label = 0;
  // The step past the end closes the last label as a dot would. The test for an empty label comes
  // first and keeps host[i - 1] in range for a name that starts with a dot.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') {
        return false;
      }
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      return false;
    }
    ++label;
  }
  return true;
}

}  // namespace relay
