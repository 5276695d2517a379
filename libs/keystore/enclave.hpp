#pragma once
// Keys held by a hardware key store (a Secure Enclave): the private half never
// leaves it; we only hold a reference. This computer has none, so the
// platform back end reports every key as missing and refuses to make one; a
// test back end stands in for the hardware.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "keystore/bytes.hpp"
#include "keystore/error.hpp"

namespace keystore::enclave {

// A back end's reference to one of its keys.
struct KeyRef {
  std::uint64_t id = 0;
  friend bool operator==(KeyRef, KeyRef) = default;
};

struct Lookup {
  enum class Status { Found, NotFound, NoReference, Failed };
  Status status = Status::NotFound;
  KeyRef ref;        // with Found
  std::string text;  // with Failed: the status's text
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Makes a permanent P-256 key under the label, usable only on this device.
  // An Enclave error's detail names the step: "access control: {status}" or
  // "creating a key: {status}".
  virtual std::expected<KeyRef, Error> create(std::string_view label) = 0;
  // Finds the private key by its label.
  virtual Lookup find(std::string_view label) = 0;
  // Deletes the key; an Enclave error carries the status's text.
  virtual std::expected<void, Error> remove(KeyRef key) = 0;
  // The public key's external form; nothing when it can't be read.
  virtual std::optional<Bytes> public_key(KeyRef key) = 0;
  // ECDSA with SHA-256 of the message, DER-encoded; an Enclave error carries
  // the back end's description.
  virtual std::expected<Bytes, Error> sign(KeyRef key, ByteView message) = 0;
};

// The back end of this platform: no hardware key store.
Backend& platform();

// A DER ECDSA signature turned into r then s, each 32 bytes big-endian. Strict:
// SEQUENCE with a one-byte length equal to the rest, two INTEGERs of one-byte
// lengths 1 to 33 ending exactly at the end, at most 32 bytes each once
// leading zeros are dropped. Anything else gives nothing.
std::optional<std::array<std::uint8_t, 64>> der_to_raw(ByteView der);

}  // namespace keystore::enclave
