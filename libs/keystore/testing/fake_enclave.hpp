#pragma once
// A hardware key store in memory, for tests: real P-256 keys, DER signatures,
// and a failure for every step when a test asks for one.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keystore/enclave.hpp"

namespace keystore::testing {

class FakeEnclave final : public enclave::Backend {
 public:
  struct Faults {
    std::optional<std::string> access_control;  // create fails at the access control
    std::optional<std::string> create;          // create fails making the key
    std::optional<std::string> find;            // lookups fail with this status text
    bool no_reference = false;                  // lookups succeed but return no key
    std::optional<std::string> remove;
    bool no_public_key = false;     // the public key can't be read
    bool short_public_key = false;  // the public key comes out 64 bytes long
    std::optional<std::string> sign;
    std::function<Bytes(Bytes)> rewrite_signature;  // changes each DER signature
  };

  FakeEnclave();
  ~FakeEnclave() override;

  std::expected<enclave::KeyRef, Error> create(std::string_view label) override;
  enclave::Lookup find(std::string_view label) override;
  std::expected<void, Error> remove(enclave::KeyRef key) override;
  std::optional<Bytes> public_key(enclave::KeyRef key) override;
  std::expected<Bytes, Error> sign(enclave::KeyRef key, ByteView message) override;

  // Set by the test before the calls it wants to fail.
  Faults faults;

  std::vector<std::string> labels() const;
  std::size_t removals() const;

 private:
  struct Entry;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> keys_;
  std::uint64_t next_ = 1;
  std::size_t removals_ = 0;
};

}  // namespace keystore::testing
