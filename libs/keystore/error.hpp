#pragma once
// The key store's one error type: which kind of step failed, and the text a
// user sees.
#include <cstdint>
#include <string>

namespace keystore {

struct Error {
  enum class Kind : std::uint8_t {
    File,         // reading or writing a key file: "{path}: {reason}"
    NotKeyFile,   // a file in a key file's place that is not one
    BadName,      // a key name with characters outside the allowed ones
    Damaged,      // a stored key or key file that can't be read
    Unsupported,  // the key lives in hardware this computer doesn't have
    Missing,      // the hardware key a key file names is gone
    Enclave,      // the hardware key store refused a step
    Keychain,     // the account's secret store failed
    Sealed,       // a sealed blob that can't be opened or made
    Crypto,       // randomness, key making or signing failed
    // PEM text (the detail is the library's text):
    BadCertificate,  // a certificate section that doesn't decode
    BadKey,          // a private key section that doesn't decode
    NoKey,           // no usable private key section: where reading stopped
    PemWrite,        // PEM text couldn't be written
  };
  Kind kind = Kind::Crypto;
  std::string detail;

  // The message: the hardware key store's and the secret store's errors name
  // their source in front ("Secure Enclave: ...", "Keychain: ..."); the rest
  // are their detail.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace keystore
