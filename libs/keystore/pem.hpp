#pragma once
// PEM text read by hand: every section with its label, so a caller picks the
// certificates and the first usable private key, and an encrypted key is
// passed over instead of prompting for a password.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/bytes.hpp"
#include "keystore/error.hpp"
#include "keystore/ossl.hpp"

namespace keystore::pem {

struct Section {
  std::string label;       // "CERTIFICATE", "PRIVATE KEY", ...
  bool encrypted = false;  // an old-style "Proc-Type: 4,ENCRYPTED" header
  Secret der;              // may be a key, so wiped when dropped
};

struct Sections {
  std::vector<Section> found;  // in the text's order
  // False when reading stopped at text that isn't readable PEM rather than at
  // the end; `stop` is the reader's text for where it stopped either way.
  bool readable = true;
  std::string stop;
};

// Every section of `text` up to its end or the first unreadable part.
Sections read(std::string_view text);

// "CERTIFICATE" or its old spelling "X509 CERTIFICATE".
bool is_certificate(const Section& s);

// An unencrypted PKCS#8, SEC1 (EC) or PKCS#1 (RSA) private key.
bool is_private_key(const Section& s);

// The sections of `pem` that `keep` selects, at most `at_most` of them in
// order, written afresh as PEM. Error: PemWrite.
std::expected<std::string, Error> only(std::string_view pem, bool (*keep)(const Section&),
                                       std::size_t at_most = SIZE_MAX);

struct Chain {
  std::vector<ossl::X509Ptr> certificates;  // in file order; may be empty
  bool readable = true;                     // as Sections::readable
  std::string stop;
};

// Every certificate section decoded. Error: BadCertificate, the decoder's
// text for the first certificate section that doesn't decode.
std::expected<Chain, Error> certificates(std::string_view text);

// The first private key section (see is_private_key) decoded; sections of
// other kinds are passed over. Errors: BadKey, the decoder's text for that
// section; NoKey, the reader's stop text when there is none.
std::expected<ossl::Pkey, Error> private_key(std::string_view text);

}  // namespace keystore::pem
