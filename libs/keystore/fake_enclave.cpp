/*
 * Plays the hardware key store in memory: P-256 keys live in a map, and the id in a KeyRef is the
 * map's key. Creating, finding, removing, reading and signing each look first at a switch in
 * faults that can make them fail without touching the map. mutex_ guards the map, the id counter
 * and the removal count, and is held only for the part of a call that needs them.
 */
#include "keystore/fake_enclave.hpp"

#include "keystore/ossl.hpp"

namespace keystore::enclave {

struct FakeBackend::Entry {
  std::string label;
  detail::Pkey key;
};

// Defaulted here, where Entry is complete, because destroying the map needs its full type.
FakeBackend::FakeBackend() = default;
FakeBackend::~FakeBackend() = default;

std::expected<KeyRef, CreateError> FakeBackend::create(std::string_view label) {
  if (faults.access_control) {
    return std::unexpected(CreateError{CreateError::Step::AccessControl, *faults.access_control});
  }
  if (faults.create) {
    return std::unexpected(CreateError{CreateError::Step::Creating, *faults.create});
  }
  // Made before the lock is taken, so a slow key generation doesn't hold up other calls.
  detail::Pkey key = detail::generate_p256();
  if (!key) {
    return std::unexpected(CreateError{CreateError::Step::Creating, "key generation failed"});
  }
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_++;
  keys_.emplace(id, Entry{std::string(label), std::move(key)});
  return KeyRef{id};
}

// create accepts the same label twice; the first match in the map's order is then the one
// returned.
Lookup FakeBackend::find(std::string_view label) {
  if (faults.find) {
    return {Lookup::Status::Failed, {}, *faults.find};
  }
  std::lock_guard lock(mutex_);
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

std::expected<void, std::string> FakeBackend::remove(KeyRef key) {
  if (faults.remove) {
    return std::unexpected(*faults.remove);
  }
  std::lock_guard lock(mutex_);
  if (keys_.erase(key.id) == 0) {
    return std::unexpected(std::string("The specified item could not be found."));
  }
  // Counts successful removals only.
  ++removals_;
  return {};
}

std::optional<Bytes> FakeBackend::public_key(KeyRef key) {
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
  // One byte less than a full point, so SigningKey::make takes its wrong-size path.
  if (faults.short_public_key) {
    out.pop_back();
  }
  return out;
}

std::expected<Bytes, std::string> FakeBackend::sign(KeyRef key, ByteView message) {
  if (faults.sign) {
    return std::unexpected(*faults.sign);
  }
  std::optional<Bytes> der;
  {
    // The lock ends with this block, so rewrite_signature runs without it and may call back into
    // this object.
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(key.id);
    if (it == keys_.end()) {
      return std::unexpected(std::string("the key is gone"));
    }
    der = detail::sign_der(it->second.key.get(), message);
  }
  if (!der) {
    return std::unexpected(std::string("signing failed"));
  }
  if (faults.rewrite_signature) {
    return faults.rewrite_signature(std::move(*der));
  }
  return *der;
}

std::vector<std::string> FakeBackend::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : keys_) {
    out.push_back(entry.label);
  }
  return out;
}

std::size_t FakeBackend::removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

}  // namespace keystore::enclave
