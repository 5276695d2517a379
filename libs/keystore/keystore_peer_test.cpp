// The key store's output checked by an independent implementation in Node
// (tests/peers/keystore_check.mjs): signatures, fingerprints and sealed blobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keystore/key_store.hpp"
#include "keystore/seal.hpp"
#include "keystore/testing/fake_enclave.hpp"
#include "keystore/testing/memory_secret_store.hpp"
#include "keystore/testing/support.hpp"

namespace {
using namespace keystore;
using keystore::testing::bytes_of;
using keystore::testing::hex;
using keystore::testing::MemorySecretStore;
using keystore::testing::read_bytes;
using keystore::testing::TempDir;
namespace fs = std::filesystem;

// Takes what follows the first line end; later ones belong to the binary body.
Bytes body_of(const fs::path& file) {
  const Bytes all = read_bytes(file);
  const auto nl = std::find(all.begin(), all.end(), '\n');
  return Bytes(nl == all.end() ? all.end() : nl + 1, all.end());
}

// Fixed, varied test bytes: each is 31 more than the one before, modulo 256. With seed 3 they run
// 3, 34, 65 and so on; the ninth is 251 and the tenth wraps from 282 to 26.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(seed + i * 31);
  }
  return b;
}

// Nothing is sealed beforehand, so the wrapping key first appears when a test creates a software
// key.
class KeyStorePeer : public ::testing::Test {
 protected:
  std::optional<Secret> wrapping_key() const { return secrets.get(seal::kService, seal::kAccount); }

  TempDir dir;
  MemorySecretStore secrets;
  keystore::testing::FakeEnclave hw;
  KeyStore software{dir.path(), true, secrets, hw};
  KeyStore hardware{dir.path(), false, secrets, hw};
};

TEST_F(KeyStorePeer, NodeVerifiesSignaturesFingerprintsAndTheSealedKey) {
  if (!keystore::testing::have("node")) {
    GTEST_SKIP() << "node is not installed";
  }
  auto soft = software.create("soft");
  auto hard = hardware.create("hard");
  ASSERT_TRUE(soft && hard);
  const Bytes body = body_of(dir / "soft.key");
  auto document = seal::unseal(secrets, body);
  ASSERT_TRUE(document);
  const Bytes doc(document->begin(), document->end());

  // The two lists are compared by position in one go at the end, so every job needs its expected
  // answer pushed in the same order.
  std::vector<std::string> jobs, expected;
  for (const SigningKey* key : {&*soft, &*hard}) {
    for (const std::string& msg :
         std::vector<std::string>{"", "challenge", std::string(1000, 'm')}) {
      auto sig = key->sign(bytes_of(msg));
      ASSERT_TRUE(sig);
      jobs.push_back(
          fmt::format("verify {} {} {}", hex(key->public_key()), hex(bytes_of(msg)), hex(*sig)));
      expected.push_back("true");
      // The same signature with one character added to the message must be rejected, otherwise a
      // peer that accepts everything would pass.
      jobs.push_back(fmt::format("verify {} {} {}", hex(key->public_key()),
                                 hex(bytes_of(msg + "!")), hex(*sig)));
      expected.push_back("false");
    }
    jobs.push_back(fmt::format("fingerprint {}", hex(key->public_key())));
    expected.push_back(fingerprint(key->public_key()));
  }
  // Fingerprints are defined for any bytes, so inputs that aren't 65-byte points are compared too,
  // including none at all.
  for (const std::string& data : std::vector<std::string>{"", "abc", std::string(300, 'z')}) {
    jobs.push_back(fmt::format("fingerprint {}", hex(bytes_of(data))));
    expected.push_back(fingerprint(bytes_of(data)));
  }
  // Read only now, because creating the "soft" key above is what makes sure the wrapping key
  // exists.
  const auto wrapping = wrapping_key();
  jobs.push_back(
      fmt::format("unseal {} {} {}", hex(*wrapping), hex(bytes_of(seal::kLabel)), hex(body)));
  expected.push_back(hex(doc));
  // The peer derives the public key from the unsealed document, which ties the private key on disk
  // to the public key that create returned.
  jobs.push_back(fmt::format("pkcs8-public {}", hex(doc)));
  expected.push_back(hex(soft->public_key()));

  EXPECT_EQ(keystore::testing::node_check(jobs), expected);
}

TEST(SealPeer, NodeOpensOurBlobWithTheKeyAndLabel) {
  if (!keystore::testing::have("node")) {
    GTEST_SKIP() << "node is not installed";
  }
  MemorySecretStore store;
  const Bytes key = pattern(32, 3);
  // The key is stored before the first seal, so seal has to use this known key instead of making
  // one, and the peer can be given the same bytes.
  store.put(seal::kService, seal::kAccount, key);
  const std::vector<Bytes> secrets = {{}, bytes_of("hello"), pattern(300, 11)};
  std::vector<std::string> jobs;
  for (const auto& s : secrets) {
    auto blob = seal::seal(store, s);
    ASSERT_TRUE(blob);
    jobs.push_back(
        fmt::format("unseal {} {} {}", hex(key), hex(bytes_of(seal::kLabel)), hex(*blob)));
  }
  const auto answers = keystore::testing::node_check(jobs);
  // Stops the test if an answer is missing, since the loop below indexes answers by the number of
  // secrets.
  ASSERT_EQ(answers.size(), secrets.size());
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    EXPECT_EQ(answers[i], hex(secrets[i])) << i;
  }
}

}  // namespace
