// Arbitrary blobs into unseal, and arbitrary secrets through seal and back.
// The first input byte picks the case: odd puts the magic line in front of the
// rest so most inputs get past the first check; bit 1 seals the rest instead.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "keystore/seal.hpp"
#include "keystore/testing/memory_secret_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static keystore::testing::MemorySecretStore* store = [] {
    auto* s = new keystore::testing::MemorySecretStore;
    const keystore::Bytes key(32, 0x5a);
    s->put(keystore::seal::kService, keystore::seal::kAccount, key);
    return s;
  }();
  static const std::set<std::string> texts = {"it isn't sealed", "it's too short",
                                              "it doesn't match this account's Keychain key"};
  if (size == 0) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  const keystore::ByteView rest(data + 1, size - 1);

  if (mode & 2) {
    auto blob = keystore::seal::seal(*store, rest);
    if (!blob || blob->size() != rest.size() + keystore::seal::kOverhead) {
      std::abort();
    }
    auto back = keystore::seal::unseal(*store, *blob);
    if (!back || !std::equal(back->begin(), back->end(), rest.begin(), rest.end())) {
      std::abort();
    }
    return 0;
  }
  keystore::Bytes blob;
  if (mode & 1) {
    blob.assign(keystore::seal::kMagic.begin(), keystore::seal::kMagic.end());
  }
  blob.insert(blob.end(), rest.begin(), rest.end());
  auto opened = keystore::seal::unseal(*store, blob);
  // Forging a tag is out of reach; every refusal must be one of the known texts.
  if (opened || !texts.contains(opened.error().text())) {
    std::abort();
  }
  return 0;
}
