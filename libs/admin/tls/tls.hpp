#pragma once
// The display's own self-signed certificate ("cert.pem", with its sealed key
// in "key.pem"), and the name rules it is checked with.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/error.hpp"
#include "admin/host.hpp"
#include "admin/keys.hpp"

namespace admin::tls {

// A certificate and its private key as PEM text; the key lives only in memory.
struct CertPem {
  std::string cert;
  std::string key;
};

// The names of this computer that go into a new certificate.
struct Identity {
  std::string host_name;
  std::vector<Ipv4> lan;
  static Identity of_this_computer();
};

struct Options {
  keystore::SecretStore* store = nullptr;  // the program's store when null
};

// Reuses "cert.pem" and "key.pem" when they still fit (the key matches the
// certificate, and the certificate covers `address` when one is given);
// otherwise makes and stores a new pair, key first.
std::expected<CertPem, Error> self_signed(const Path& dir, std::optional<std::string_view> address);
std::expected<CertPem, Error> self_signed(const Path& dir, std::optional<std::string_view> address,
                                          const Identity& identity, const Options& options);

// The subject alternative names of a new certificate, sorted byte-wise, once
// each. A name that is neither an IP address nor ASCII is left out and said so
// in a line.
std::vector<std::string> name_list(std::optional<std::string_view> address,
                                   const Identity& identity);

// Whether the first certificate in the PEM text is valid for the host name or
// IP address, by its subject alternative names only.
bool names(std::string_view pem, std::string_view host);

// A bare host name or IP address: no scheme, port, path or wildcard.
bool valid_hostname(std::string_view text);

// The host name syntax a TLS client accepts for a server's DNS name.
bool host_name_syntax(std::string_view text);

}  // namespace admin::tls
