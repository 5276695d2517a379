/*
 * Plays a hardware key store with a map from ids to labelled keys. Creating a key hands out its
 * id, and removing, signing and reading the public key look that id up again, so a reference stops
 * working once its key is removed. The map and the counters are guarded by the mutex, but the
 * faults are read without it, so a test must set them before other threads make calls.
 */
#include "keystore/testing/fake_enclave.hpp"

#include "keystore/ossl.hpp"

namespace keystore::testing {
namespace {

std::unexpected<Error> refused(std::string text) {
  return std::unexpected(Error{Error::Kind::Enclave, std::move(text)});
}

}  // namespace

using enclave::KeyRef;
using enclave::Lookup;

struct FakeEnclave::Entry {
  std::string label;
  ossl::Pkey key;
};

// Constructor and destructor are defined here, where Entry is complete, because the map needs the
// whole type to destroy its nodes.
FakeEnclave::FakeEnclave() = default;
FakeEnclave::~FakeEnclave() = default;

std::expected<KeyRef, Error> FakeEnclave::create(std::string_view label) {
  if (faults.access_control) {
    return refused("access control: " + *faults.access_control);
  }
  if (faults.create) {
    return refused("creating a key: " + *faults.create);
  }
  // Generated before the lock is taken, so other calls needn't wait for it.
  ossl::Pkey key = detail::generate_p256();
  if (!key) {
    return refused("creating a key: key generation failed");
  }
  std::lock_guard lock(mutex_);
  // Ids only count up, so a reference to a removed key can't come to mean a newer one.
  const std::uint64_t id = next_++;
  keys_.emplace(id, Entry{std::string(label), std::move(key)});
  return KeyRef{id};
}

Lookup FakeEnclave::find(std::string_view label) {
  if (faults.find) {
    return {Lookup::Status::Failed, {}, *faults.find};
  }
  std::lock_guard lock(mutex_);
  // Labels may repeat. The map is ordered by id, so the oldest key with the label is found.
  for (const auto& [id, entry] : keys_) {
    if (entry.label == label) {
      if (faults.no_reference) {
        return {Lookup::Status::NoReference, {}, {}};
      }
      return {Lookup::Status::Found, KeyRef{id}, {}};
    }
  }
  return {Lookup::Status::NotFound, {}, {}};
}

std::expected<void, Error> FakeEnclave::remove(KeyRef key) {
  if (faults.remove) {
    return refused(*faults.remove);
  }
  std::lock_guard lock(mutex_);
  // Removing an unknown or already removed key is an error and isn't counted as a removal.
  if (keys_.erase(key.id) == 0) {
    return refused("The specified item could not be found.");
  }
  ++removals_;
  return {};
}

std::optional<Bytes> FakeEnclave::public_key(KeyRef key) {
  if (faults.no_public_key) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  const auto it = keys_.find(key.id);
  if (it == keys_.end()) {
    return std::nullopt;
  }
  const auto point = detail::public_point(it->second.key.get());
  if (!point) {
    return std::nullopt;
  }
  Bytes out(point->begin(), point->end());
  if (faults.short_public_key) {
    out.pop_back();
  }
  return out;
}

std::expected<Bytes, Error> FakeEnclave::sign(KeyRef key, ByteView message) {
  if (faults.sign) {
    return refused(*faults.sign);
  }
  std::optional<Bytes> der;
  {
    // The lock covers only the lookup and the signing; it is released before rewrite_signature
    // runs, so that function may call the enclave without a deadlock.
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(key.id);
    if (it == keys_.end()) {
      return refused("the key is gone");
    }
    der = detail::sign_der(it->second.key.get(), message);
  }
  if (!der) {
    return refused("signing failed");
  }
  if (faults.rewrite_signature) {
    return faults.rewrite_signature(std::move(*der));
  }
  return *der;
}

std::vector<std::string> FakeEnclave::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : keys_) {
    out.push_back(entry.label);
  }
  return out;
}

std::size_t FakeEnclave::removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

}  // namespace keystore::testing
