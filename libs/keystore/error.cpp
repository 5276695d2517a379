/*
 * Builds an error's message, falling back to the bare detail for kinds without a case.
 */
#include "keystore/error.hpp"

namespace keystore {

std::string Error::text() const {
  switch (kind) {
    case Kind::Enclave:
      return "Secure Enclave: " + detail;
    case Kind::Keychain:
      return "Keychain: " + detail;
    default:
      return detail;
  }
}

}  // namespace keystore
