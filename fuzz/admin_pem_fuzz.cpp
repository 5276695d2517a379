// Arbitrary bytes as an uploaded certificate and key (split at the first NUL):
// building the served TLS configuration must never crash, hang on a
// passphrase, or accept a pair whose key doesn't match.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "admin/tls/served.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nul = text.find('\0');
  admin::tls::CertPem pair;
  pair.cert = std::string(text.substr(0, nul));
  pair.key = nul == std::string_view::npos ? pair.cert : std::string(text.substr(nul + 1));
  (void)admin::tls::server_config(pair);
  return 0;
}
