/*
 * Tests sealing against an in-memory store, with a file store for one of the threaded cases. Most
 * tests seal a known pattern, then damage the blob, the stored key or the store itself and compare
 * the exact error text. The last ones cover the making of the wrapping key when several writers
 * want it at once: whichever key ends up stored must open every blob.
 */
#include "keystore/seal.hpp"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "keystore/testing/memory_secret_store.hpp"
#include "keystore/testing/support.hpp"

namespace {
using keystore::testing::MemorySecretStore;
using namespace keystore;
using keystore::testing::bytes_of;
using keystore::testing::hex;

// Written out again here because the originals are private to seal.cpp, so a change of wording
// there fails these tests.
const std::string kNotSealed = "it isn't sealed";
const std::string kTooShort = "it's too short";
const std::string kNoKey = "its key isn't in this account's Keychain";
const std::string kMismatch = "it doesn't match this account's Keychain key";
const std::string kWrongSize = "the Keychain's key is the wrong size";

// Repeatable bytes that wrap at 256: seed 7 gives 7, 38, 69 and so on, with 255 at index 8
// followed by 30. Different seeds give different patterns.
Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(seed + i * 31);
  }
  return b;
}

// A success gives "opened", which matches none of the error texts, so a blob that wrongly opens
// fails the comparison.
std::string unseal_error(SecretStore& store, ByteView blob) {
  auto r = seal::unseal(store, blob);
  return r ? std::string("opened") : r.error().text();
}

TEST(Seal, RoundTripsWithTheBlobLayout) {
  MemorySecretStore store;
  // Includes the empty secret, whose blob is just the 47 bytes of overhead.
  for (std::size_t n : {0u, 1u, 32u, 1000u}) {
    const Bytes secret = pattern(n);
    auto a = seal::seal(store, secret);
    auto b = seal::seal(store, secret);
    ASSERT_TRUE(a && b) << n;
    EXPECT_EQ(a->size(), 47 + n);
    EXPECT_TRUE(seal::is_sealed(*a));
    EXPECT_NE(*a, *b) << "each blob draws its own nonce";
    for (const Bytes* blob : {&*a, &*b}) {
      auto opened = seal::unseal(store, *blob);
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), secret);
    }
  }
}

TEST(Seal, RefusesBlobsInTheOrderOfItsChecks) {
  MemorySecretStore with_key;
  // Sealing once is what puts a key in this store; the other one stays empty.
  ASSERT_TRUE(seal::seal(with_key, bytes_of("x")));
  MemorySecretStore without_key;
  const std::string magic(seal::kMagic);
  // Each blob is tried with and without a key. The two answers differ only from 31 bytes on,
  // because the magic and the least length are checked before the key is looked up.
  struct Case {
    std::string blob;
    std::string with_key;
    std::string without_key;
  } cases[] = {
      {"", kNotSealed, kNotSealed},
      {magic.substr(0, 18), kNotSealed, kNotSealed},
      {"MIRRAVANE-SEALED-2\n" + std::string(40, 'a'), kNotSealed, kNotSealed},
      {"mirravane-sealed-1\n" + std::string(40, 'a'), kNotSealed, kNotSealed},
      {magic, kTooShort, kTooShort},
      {magic + std::string(6, 'a'), kTooShort, kTooShort},  // 25 bytes
      {magic + std::string(12, 'a'), kMismatch, kNoKey},    // 31 bytes: nonce only
      {magic + std::string(21, 'a'), kMismatch, kNoKey},    // 40 bytes
      {magic + std::string(28, 'a'), kMismatch, kNoKey},    // 47 bytes, made-up tag
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unseal_error(with_key, bytes_of(c.blob)), c.with_key) << c.blob.size();
    EXPECT_EQ(unseal_error(without_key, bytes_of(c.blob)), c.without_key) << c.blob.size();
  }
  EXPECT_EQ(without_key.size(), 0u) << "unsealing never makes the key";
  EXPECT_EQ(without_key.adds(), 0u);
}

TEST(Seal, EveryChangedOrMissingByteIsRefused) {
  MemorySecretStore store;
  // A 40-byte secret makes an 87-byte blob.
  auto blob = seal::seal(store, pattern(40));
  ASSERT_TRUE(blob);
  const auto key_before = store.get(seal::kService, seal::kAccount);
  for (std::size_t i = 0; i < blob->size(); ++i) {
    // Flips the lowest and then the highest bit of the byte.
    for (std::uint8_t flip : {0x01, 0x80}) {
      Bytes bad = *blob;
      bad[i] ^= flip;
      // The first 19 bytes are the magic; a change there means the blob isn't recognised at all.
      // The rest is nonce, ciphertext and tag, where the tag check catches it.
      EXPECT_EQ(unseal_error(store, bad), i < 19 ? kNotSealed : kMismatch) << "byte " << i;
    }
  }
  for (std::size_t len = 0; len < blob->size(); ++len) {
    const Bytes cut(blob->begin(), blob->begin() + static_cast<std::ptrdiff_t>(len));
    // Lengths 19 to 30 lack a full nonce. From 31 on the key is fetched first, and then either the
    // length or the tag is wrong.
    EXPECT_EQ(unseal_error(store, cut), len < 19   ? kNotSealed
                                        : len < 31 ? kTooShort
                                                   : kMismatch)
        << len;
  }
  Bytes longer = *blob;
  // The tag is taken from the end, so one extra byte shifts it and adds a byte to the ciphertext.
  longer.push_back(0);
  EXPECT_EQ(unseal_error(store, longer), kMismatch);
  EXPECT_EQ(store.get(seal::kService, seal::kAccount), key_before)
      << "bad blobs leave the key alone";
}

TEST(Seal, ABlobFromAnotherAccountDoesNotOpen) {
  MemorySecretStore mine, theirs;
  auto blob = seal::seal(theirs, bytes_of("secret"));
  // `mine` needs a key of its own, otherwise the error would be the missing key and not the
  // mismatch.
  ASSERT_TRUE(blob && seal::seal(mine, bytes_of("other")));
  EXPECT_EQ(unseal_error(mine, *blob), kMismatch);
}

TEST(Seal, MakesTheWrappingKeyOnceAndReusesIt) {
  MemorySecretStore store;
  ASSERT_TRUE(seal::seal(store, bytes_of("a")));
  const auto key = store.get(seal::kService, seal::kAccount);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  ASSERT_TRUE(seal::seal(store, bytes_of("b")));
  EXPECT_EQ(store.get(seal::kService, seal::kAccount), key);
  EXPECT_EQ(store.adds(), 1u);
  EXPECT_EQ(store.size(), 1u);
}

TEST(Seal, AWronglySizedKeyIsReportedAndNeverReplaced) {
  // Size 0 is an item that exists but is empty, which must not be taken for a missing key.
  for (std::size_t n : {0u, 16u, 31u, 33u}) {
    MemorySecretStore store;
    const Bytes planted = pattern(n);
    store.put(seal::kService, seal::kAccount, planted);
    auto sealed = seal::seal(store, bytes_of("x"));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(), kWrongSize) << n;
    // The blob is 59 bytes, long enough to pass the early checks and reach the key.
    EXPECT_EQ(unseal_error(store, bytes_of(std::string(seal::kMagic) + std::string(40, 'a'))),
              kWrongSize);
    const auto kept = store.get(seal::kService, seal::kAccount);
    EXPECT_EQ(Bytes(kept->begin(), kept->end()), planted);
    EXPECT_EQ(store.adds(), 0u);
  }
}

TEST(Seal, StoreFailuresAreKeychainErrors) {
  MemorySecretStore store;
  store.fail_add("the disk is full");
  auto sealed = seal::seal(store, bytes_of("x"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "Keychain: the disk is full");
  // A failed add leaves nothing behind, so the seal after it, with the failure lifted, starts from
  // an empty store.
  EXPECT_EQ(store.size(), 0u);

  store.fail_add(std::nullopt);
  ASSERT_TRUE(seal::seal(store, bytes_of("x")));
  // The key exists by now, but a read error must be passed on and not taken as a reason to make
  // another.
  store.fail_read("locked");
  sealed = seal::seal(store, bytes_of("x"));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "Keychain: locked");
  EXPECT_EQ(unseal_error(store, bytes_of(std::string(seal::kMagic) + std::string(40, 'a'))),
            "Keychain: locked");
}

// Another writer stores its key between our read and our add: we must use
// theirs, not ours.
class LateRacer final : public SecretStore {
 public:
  std::expected<std::optional<Secret>, Error> read(std::string_view s,
                                                   std::string_view a) override {
    return inner.read(s, a);
  }
  std::expected<bool, Error> add(std::string_view s, std::string_view a, ByteView data) override {
    // Acts on the first add only, planting the other key just before ours goes in, so our add
    // meets an item already there.
    if (!raced) {
      raced = true;
      inner.put(s, a, theirs);
    }
    return inner.add(s, a, data);
  }
  MemorySecretStore inner;
  // A fixed pattern, so the test can tell the winner's key from the random one that seal made.
  Bytes theirs = pattern(32, 99);
  bool raced = false;
};

// The first round reads nothing and its add is refused; the second reads the planted key. Opening
// the blob through the inner store proves it was sealed with that key.
TEST(Seal, LosingTheRaceToStoreTheKeyUsesTheWinnersKey) {
  LateRacer store;
  auto blob = seal::seal(store, bytes_of("secret"));
  ASSERT_TRUE(blob) << blob.error().text();
  const auto kept = store.inner.get(seal::kService, seal::kAccount);
  EXPECT_EQ(Bytes(kept->begin(), kept->end()), store.theirs);
  auto opened = seal::unseal(store.inner, *blob);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), bytes_of("secret"));
}

// Threads sealing at once on an account without a key.
template <class MakeStore>
void seal_at_first_start(MakeStore make_store) {
  constexpr int kThreads = 8;
  // Each round needs a new store, since the race exists only while there is no key.
  for (int round = 0; round < 10; ++round) {
    auto store = make_store();
    // Holds the threads until all eight have arrived, so that their first reads overlap as much as
    // possible.
    std::latch start(kThreads);
    std::vector<std::expected<Bytes, Error>> blobs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Each thread writes only its own slot of a vector sized beforehand, so the results need
        // no lock. `t` is captured by value because the loop goes on changing it.
        blobs[t] = seal::seal(*store, pattern(20, static_cast<std::uint8_t>(t)));
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(blobs[t]) << blobs[t].error().text();
      // Runs after the joins, when the store holds its final key; a thread that had sealed under
      // another key would fail here.
      auto opened = seal::unseal(*store, *blobs[t]);
      ASSERT_TRUE(opened) << "blob " << t << ": " << opened.error().text();
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), pattern(20, static_cast<std::uint8_t>(t)));
    }
    // The counters are read for the memory store only; the file test counts files instead.
    if constexpr (std::is_same_v<decltype(store), std::unique_ptr<MemorySecretStore>>) {
      EXPECT_EQ(store->adds(), 1u) << "the key is made once, under the lock";
      EXPECT_EQ(store->size(), 1u);
    }
  }
}

TEST(Seal, ThreadsSealingAtFirstStartShareOneKey) {
  seal_at_first_start([] { return std::make_unique<MemorySecretStore>(); });
}

TEST(Seal, ThreadsSealingAtFirstStartShareOneKeyFile) {
  keystore::testing::TempDir dir;
  int n = 0;
  // Each round gets its own directory, chain0 to chain9, and `n` ends as the number of stores
  // made, so the loop below visits only directories that were used.
  seal_at_first_start(
      [&] { return std::make_unique<FileSecretStore>(dir / fmt::format("chain{}", n++)); });
  for (int i = 0; i < n; ++i) {
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / fmt::format("chain{}", i))) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u) << "one key file, no temporary files left";
  }
}

}  // namespace
