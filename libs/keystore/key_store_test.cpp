/*
 * Checks how keys are created, opened, used for signing, replaced and forgotten, with secrets held
 * in memory and a fake hardware back end. The fixture's stores share one temporary folder and one
 * secret store, so a key made through one store can be opened or replaced through another. Tests
 * set a fault on the fake or on the secret store, make a call, then compare the exact error text,
 * the stderr output and the bytes left on disk. A fault stays set until it is cleared, so the
 * tables reset it between cases. OpenSSL checks the signatures and the PKCS#8 document outside the
 * key store.
 */
#include "keystore/key_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "base/text.hpp"
#include "keystore/ossl.hpp"
#include "keystore/seal.hpp"
#include "keystore/testing/fake_enclave.hpp"
#include "keystore/testing/memory_secret_store.hpp"
#include "keystore/testing/support.hpp"

namespace {
using keystore::testing::MemorySecretStore;
using namespace keystore;
using keystore::testing::bytes_of;
using keystore::testing::hex;
using keystore::testing::read_bytes;
using keystore::testing::TempDir;
using keystore::testing::write_bytes;
namespace fs = std::filesystem;

// Sealed bodies that can't be unsealed give this text followed by the reason. A body that unseals
// but doesn't hold a P-256 key gives "the stored key is damaged" without it.
const std::string kCopied =
    "the stored key can't be decrypted on this computer (was it copied from another one?): ";

// Checks an r||s signature with OpenSSL's verifier on a key built from the
// 65-byte point alone.
bool verifies(const PublicKey& pub, ByteView message, const Signature& sig) {
  // The key is imported from the curve name and the point, without the signing key object, so a
  // public_key() that doesn't belong to the private key makes the verification fail.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params);
  ossl::Pkey key(raw);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // raw stays null when OpenSSL refuses the point, for example because it isn't on the curve; that
  // counts as a failed verification.
  if (!key) {
    return false;
  }
  ossl::EcdsaSig es(ECDSA_SIG_new());
  // The verifier wants DER, so the halves become integers first: bytes 0 to 31 are r, bytes 32 to
  // 63 are s. ECDSA_SIG_set0 takes ownership of both BIGNUMs, so es frees them and nothing else
  // may.
  ECDSA_SIG_set0(es.get(), BN_bin2bn(sig.data(), 32, nullptr),
                 BN_bin2bn(sig.data() + 32, 32, nullptr));
  // Starting from null makes i2d_ECDSA_SIG allocate the buffer. It has to be freed with
  // OPENSSL_free, and only after the verification below has read it.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(es.get(), &der);
  ossl::MdCtx md(EVP_MD_CTX_new());
  const bool ok = EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                                          nullptr) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(len), message.data(),
                                   message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Makes a fresh key of the given type as a plain PKCS#8 document. EVP_PKEY_Q_keygen takes a curve
// name after "EC" but no further argument after "ED25519", so a null group selects the shorter
// call.
Bytes pkcs8_of(const char* type, const char* group) {
  ossl::Pkey key(group ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, group)
                       : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  ossl::Pkcs8 info(EVP_PKEY2PKCS8(key.get()));
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The key file's bytes after its header line. Only the first line end counts, because a sealed or
// DER body is binary and may contain that byte itself; a file without one gives an empty body.
Bytes body_of(const fs::path& file) {
  const Bytes all = read_bytes(file);
  const auto nl = std::find(all.begin(), all.end(), '\n');
  return Bytes(nl == all.end() ? all.end() : nl + 1, all.end());
}

class KeyStoreTest : public ::testing::Test {
 protected:
  KeyStoreTest() {
    // The account already has its wrapping key, as after any first seal.
    EXPECT_TRUE(seal::seal(secrets, bytes_of("warm-up")));
  }

  // Folds the three outcomes of open into one string, so that a table can expect an error text,
  // "opened" or "no key" in the same column.
  std::string message_of(const std::expected<std::optional<SigningKey>, Error>& r) {
    if (!r) {
      return r.error().text();
    }
    return *r ? "opened" : "no key";
  }
  std::optional<Secret> wrapping_key() const { return secrets.get(seal::kService, seal::kAccount); }

  // The stores keep pointers to secrets and hw, so those are declared first: members are destroyed
  // in reverse order, and the stores go before what they point to.
  TempDir dir;
  MemorySecretStore secrets;
  keystore::testing::FakeEnclave hw;
  KeyStore software{dir.path(), true, secrets, hw};
  KeyStore hardware{dir.path(), false, secrets, hw};
  // Uses the platform's real back end, unlike the other two; its test expects a computer without a
  // Secure Enclave.
  KeyStore here{dir.path(), false, secrets, enclave::platform()};
  fs::path relay = dir / "relay.key";
  fs::path relay_tmp = dir / "relay.key.tmp";
};

TEST_F(KeyStoreTest, SoftwareKeyIsSealedInAPrivateFileAndSigns) {
  // A name without a key file is an empty result, not an error.
  EXPECT_EQ(message_of(software.open("relay")), "no key");
  ::testing::internal::CaptureStderr();
  auto key = software.create("relay");
  // A software-only store doesn't try the hardware, so there is no fallback to report and stderr
  // stays empty.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->protection(), Protection::Software);
  EXPECT_EQ(key->public_key()[0], 0x04);

  const Bytes file = read_bytes(relay);
  const std::string header = "MIRRAVANE-KEY-1 software\n";
  ASSERT_GT(file.size(), header.size());
  EXPECT_EQ(std::string(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header.size())),
            header);
  EXPECT_TRUE(seal::is_sealed(body_of(relay)));
  EXPECT_EQ(keystore::testing::mode_of(relay), 0600);
  EXPECT_FALSE(fs::exists(relay_tmp));

  auto opened = software.open("relay");
  ASSERT_TRUE(opened && *opened) << message_of(opened);
  EXPECT_EQ((*opened)->public_key(), key->public_key());
  EXPECT_EQ((*opened)->protection(), Protection::Software);
  // Covers an empty message, a short one and one longer than a SHA-256 block. The changed message
  // must fail, which shows that the verifier really depends on what was signed.
  for (const std::string& msg : std::vector<std::string>{"", "challenge", std::string(1000, 'm')}) {
    auto sig = (*opened)->sign(bytes_of(msg));
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_TRUE(verifies(key->public_key(), bytes_of(msg), *sig));
    EXPECT_FALSE(verifies(key->public_key(), bytes_of(msg + "x"), *sig));
  }
}

TEST_F(KeyStoreTest, WithoutHardwareCreatePrintsOneLineAndMakesASoftwareKey) {
  ::testing::internal::CaptureStderr();
  auto key = here.create("relay");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "keystore: relay: using a software key: Secure Enclave: creating a key: this computer "
            "has no Secure "
            "Enclave\n");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->protection(), Protection::Software);
  auto opened = here.open("relay");
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->public_key(), key->public_key());

  // A hardware key file from another computer names a key that isn't here.
  write_bytes(dir / "copied.key",
              bytes_of("MIRRAVANE-KEY-1 secure-enclave\nMirravane copied 0123456789ab"));
  EXPECT_EQ(message_of(here.open("copied")),
            "the key isn't in this Mac's Secure Enclave (was the file copied?)");
  // The key named in the file can't be found here, yet forget succeeds and removes the file, so a
  // copied file can be cleared away.
  EXPECT_TRUE(here.forget("copied"));
  EXPECT_FALSE(fs::exists(dir / "copied.key"));
}

TEST_F(KeyStoreTest, BadKeyFilesGiveTheirErrorAndStayUntouched) {
  MemorySecretStore elsewhere;
  auto plain = software::generate_pkcs8();
  ASSERT_TRUE(plain);
  const Bytes p256(plain->begin(), plain->end());
  // Sealed with the fixture's wrapping key, so it can be opened. The next blob holds the same
  // document but is sealed through another secret store, which has its own wrapping key, so only
  // the account differs.
  const Bytes sealed = *seal::seal(secrets, p256);
  const Bytes foreign = *seal::seal(elsewhere, p256);
  Bytes tampered = sealed;
  // Flips one bit well inside the blob and keeps its length, so the failure comes from
  // authentication and not from a length check.
  tampered[40] ^= 1;
  const Bytes soft = bytes_of("MIRRAVANE-KEY-1 software\n");
  const Bytes hard = bytes_of("MIRRAVANE-KEY-1 secure-enclave\n");
  const std::string not_ours = relay.string() + ": not a Mirravane key file";
  const std::string mismatch = kCopied + "it doesn't match this account's Keychain key";
  const std::string damaged = "the stored key is damaged";

  // Each row gives the whole file and the expected outcome. The header is checked strictly, down
  // to the case of the word and the single space. The "huge" row has a valid 25-byte header and a
  // 65536-byte body, 65561 bytes in all, so it is the size limit of 65536 that refuses it. Cut to
  // 25 bytes a blob is too short, while at 40 it is long enough to be tried and fails as a
  // mismatch.
  struct Case {
    const char* what;
    Bytes file;
    std::string message;
  } cases[] = {
      {"sealed P-256", cat({soft, sealed}), "opened"},
      {"plain P-256", cat({soft, p256}), "opened"},
      {"tpm", bytes_of("MIRRAVANE-KEY-1 tpm\n"),
       "the key is in the TPM, which this computer doesn't have"},
      {"other version", cat({bytes_of("MIRRAVANE-KEY-2 software\n"), sealed}), not_ours},
      {"two spaces", cat({bytes_of("MIRRAVANE-KEY-1  software\n"), sealed}), not_ours},
      {"no line end", bytes_of("MIRRAVANE-KEY-1 software"), not_ours},
      {"empty", {}, not_ours},
      {"no space", bytes_of("MIRRAVANE-KEY-1\n"), not_ours},
      {"unknown word", bytes_of("MIRRAVANE-KEY-1 Software\n"), not_ours},
      {"header not UTF-8", bytes_of("MIRRAVANE-KEY-1 software\xff\n"), not_ours},
      {"huge", cat({soft, Bytes(kMaxKeyFile, 'x')}), not_ours},
      {"garbage body", cat({soft, bytes_of("garbage")}), damaged},
      {"empty body", soft, damaged},
      {"P-384", cat({soft, pkcs8_of("EC", "P-384")}), damaged},
      {"Ed25519", cat({soft, pkcs8_of("ED25519", nullptr)}), damaged},
      {"sealed P-384", cat({soft, *seal::seal(secrets, pkcs8_of("EC", "P-384"))}), damaged},
      {"trailing byte", cat({soft, p256, {0}}), damaged},
      {"truncated blob", cat({soft, Bytes(sealed.begin(), sealed.begin() + 40)}), mismatch},
      {"blob too short", cat({soft, Bytes(sealed.begin(), sealed.begin() + 25)}),
       kCopied + "it's too short"},
      {"tampered blob", cat({soft, tampered}), mismatch},
      {"other account", cat({soft, foreign}), mismatch},
      {"label not UTF-8", cat({hard, {0xff, 0xfe}}), "the key file is damaged"},
      {"label not here", cat({hard, bytes_of("Mirravane relay 0123456789ab")}),
       "the key isn't in this Mac's Secure Enclave (was the file copied?)"},
  };
  // Compared again after the loop: opening bad files must neither replace nor remove the wrapping
  // key, or other sealed keys of the account would be lost.
  const auto key_before = wrapping_key();
  for (const auto& c : cases) {
    write_bytes(relay, c.file);
    // The software-only store also handles the hardware rows, because opening goes by the word in
    // the file; software_only decides what create makes.
    EXPECT_EQ(message_of(software.open("relay")), c.message) << c.what;
    EXPECT_EQ(read_bytes(relay), c.file) << c.what << ": opening never repairs";
  }
  EXPECT_EQ(wrapping_key(), key_before);

  fs::remove(relay);
  // Opening a FIFO for reading normally blocks until a writer appears, so a store that opened it
  // that way would hang the test here.
  ASSERT_EQ(::mkfifo(relay.c_str(), 0600), 0);
  EXPECT_EQ(message_of(software.open("relay")), not_ours) << "a FIFO is neither read nor waited on";
  fs::remove(relay);
  // A directory gets the system's own error text, unlike the FIFO, which is reported as not being
  // a key file.
  fs::create_directories(relay / "inside");
  EXPECT_EQ(message_of(software.open("relay")), relay.string() + ": Is a directory");
}

TEST_F(KeyStoreTest, AKeyWhoseWrappingKeyIsGoneCantBeOpened) {
  ASSERT_TRUE(software.create("relay"));
  const Bytes file = read_bytes(relay);
  secrets.erase(seal::kService, seal::kAccount);
  EXPECT_EQ(message_of(software.open("relay")),
            kCopied + "its key isn't in this account's Keychain");
  // A new wrapping key couldn't unseal the old blob and would hide the real cause, so open has to
  // report the missing one and leave the secret store empty.
  EXPECT_EQ(secrets.size(), 0u) << "opening never makes a wrapping key";
  EXPECT_EQ(read_bytes(relay), file);
}

TEST_F(KeyStoreTest, NamesAreCheckedBeforeTheyReachAPath) {
  // The names include ones that would leave the folder, add an extension or break a line of
  // output. The last is made of bytes above 0x7f, so "letters" means ASCII letters. open, create
  // and forget must all give the same error.
  for (const std::string name :
       {"", "../relay", "a/b", "relay.key", "re lay", "a\nb", "\xd0\xba\xd0\xbb"}) {
    const std::string expected = fmt::format(
        "{} can't be a key name: use only letters, digits, \"-\" and \"_\"", base::quote(name));
    EXPECT_EQ(message_of(software.open(name)), expected);
    auto made = software.create(name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), expected);
    auto gone = software.forget(name);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), expected);
  }
  // Shows that the refused create calls wrote nothing, not even a temporary file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  auto ok = software.create("Relay-2_b");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(fs::exists(dir / "Relay-2_b.key"));
}

TEST_F(KeyStoreTest, HardwareKeyLivesInTheBackEndAndSignsThroughDer) {
  ::testing::internal::CaptureStderr();
  auto key = hardware.create("relay");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->protection(), Protection::SecureEnclave);
  ASSERT_EQ(hw.labels().size(), 1u);
  const std::string label = hw.labels()[0];
  // The label is "Mirravane relay ", 16 characters, then 12 lowercase hex digits, 28 in all; that
  // is why the digit check below starts at index 16.
  ASSERT_EQ(label.size(), std::string("Mirravane relay ").size() + 12);
  EXPECT_EQ(label.rfind("Mirravane relay ", 0), 0u);
  EXPECT_EQ(label.find_first_not_of("0123456789abcdef", 16), std::string::npos) << label;
  // The file holds only the label, with no line end after it and no key material. Losing the
  // hardware key therefore makes the file useless.
  EXPECT_EQ(read_bytes(relay), bytes_of("MIRRAVANE-KEY-1 secure-enclave\n" + label));
  EXPECT_EQ(keystore::testing::mode_of(relay), 0600);

  auto opened = hardware.open("relay");
  ASSERT_TRUE(opened && *opened) << message_of(opened);
  EXPECT_EQ((*opened)->public_key(), key->public_key());
  // Enough signatures that some have 33-byte integers (high bit set) and some
  // shorter ones.
  for (int i = 0; i < 40; ++i) {
    const Bytes msg = bytes_of(fmt::format("challenge {}", i));
    auto sig = (*opened)->sign(msg);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_TRUE(verifies(key->public_key(), msg, *sig)) << i;
  }
}

TEST_F(KeyStoreTest, HardwareSigningFailuresHaveTheirTexts) {
  // The key is made while no fault is set. It keeps a pointer to the back end, so faults set on hw
  // later still reach its sign.
  auto key = hardware.create("relay");
  ASSERT_TRUE(key);
  struct Case {
    const char* what;
    std::function<void(keystore::testing::FakeEnclave::Faults&)> fault;
    std::string message;
  } cases[] = {
      {"back end fails", [](auto& f) { f.sign = "The operation couldn't be completed."; },
       "Secure Enclave: signing: The operation couldn't be completed."},
      {"byte after the DER",
       [](auto& f) {
         // A valid signature followed by one extra byte must be refused, so the parser has to
         // check that it used up the whole input.
         f.rewrite_signature = [](Bytes d) {
           d.push_back(0);
           return d;
         };
       },
       "Secure Enclave: unexpected signature format"},
      {"raw instead of DER",
       [](auto& f) { f.rewrite_signature = [](Bytes) { return Bytes(64, 1); }; },
       "Secure Enclave: unexpected signature format"},
  };
  for (const auto& c : cases) {
    hw.faults = {};
    c.fault(hw.faults);
    auto sig = key->sign(bytes_of("challenge"));
    ASSERT_FALSE(sig) << c.what;
    EXPECT_EQ(sig.error().text(), c.message) << c.what;
  }
}

TEST_F(KeyStoreTest, HardwareLookupFailuresHaveTheirTexts) {
  ASSERT_TRUE(hardware.create("relay"));
  struct Case {
    const char* what;
    std::function<void(keystore::testing::FakeEnclave::Faults&)> fault;
    std::string message;
  } cases[] = {
      {"lookup fails", [](auto& f) { f.find = "User interaction is not allowed."; },
       "Secure Enclave: finding the key: User interaction is not allowed."},
      {"no reference", [](auto& f) { f.no_reference = true; },
       "Secure Enclave: the key wasn't returned"},
      {"no public key", [](auto& f) { f.no_public_key = true; },
       "Secure Enclave: reading the public key failed"},
      {"64-byte public key", [](auto& f) { f.short_public_key = true; },
       "Secure Enclave: the key isn't P-256"},
  };
  // The rows follow the order of the work in open: look the label up, take the reference, read the
  // public key, then check its length, which must be 65 bytes.
  for (const auto& c : cases) {
    hw.faults = {};
    c.fault(hw.faults);
    EXPECT_EQ(message_of(hardware.open("relay")), c.message) << c.what;
  }
}

TEST_F(KeyStoreTest, AnyHardwareFailureFallsBackToASoftwareKey) {
  struct Case {
    const char* what;
    std::function<void(keystore::testing::FakeEnclave::Faults&)> fault;
    std::string reason;
  } cases[] = {
      {"access control",
       [](auto& f) {
         f.access_control = "One or more parameters passed to a function were not valid.";
       },
       "Secure Enclave: access control: One or more parameters passed to a function were not "
       "valid."},
      {"creating", [](auto& f) { f.create = "The operation couldn't be completed."; },
       "Secure Enclave: creating a key: The operation couldn't be completed."},
      {"public key", [](auto& f) { f.no_public_key = true; },
       "Secure Enclave: reading the public key failed"},
      {"not P-256", [](auto& f) { f.short_public_key = true; },
       "Secure Enclave: the key isn't P-256"},
  };
  for (const auto& c : cases) {
    hw.faults = {};
    c.fault(hw.faults);
    ::testing::internal::CaptureStderr();
    // Whichever hardware step fails, create still succeeds with a software key and prints the
    // reason once. The later rows fail after the back end has made a key, when its public key is
    // read.
    auto key = hardware.create("relay");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("keystore: relay: using a software key: {}\n", c.reason))
        << c.what;
    ASSERT_TRUE(key) << c.what << ": " << key.error().text();
    EXPECT_EQ(key->protection(), Protection::Software) << c.what;
    hw.faults = {};
    // Opening through the hardware store gives the software key back, so the fallback was recorded
    // in the file's header.
    auto opened = hardware.open("relay");
    ASSERT_TRUE(opened && *opened) << c.what;
    EXPECT_EQ((*opened)->public_key(), key->public_key()) << c.what;
  }
}

TEST_F(KeyStoreTest, ALeftOverTemporaryFileDoesNotStopAWrite) {
  // Stands for a write that was interrupted. The leftover is readable by others, so the 0600 check
  // below shows that the new file doesn't inherit its mode.
  write_bytes(relay_tmp, bytes_of("half a key"));
  fs::permissions(relay_tmp, fs::perms(0644));
  auto key = software.create("relay");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_FALSE(fs::exists(relay_tmp));
  EXPECT_EQ(keystore::testing::mode_of(relay), 0600);
}

TEST_F(KeyStoreTest, CreateReplacesTheOldKeyOnlyOnceTheNewOneIsInPlace) {
  auto first = hardware.create("relay");
  ASSERT_TRUE(first);
  const std::string first_label = hw.labels().at(0);

  auto second = hardware.create("relay");
  ASSERT_TRUE(second);
  ASSERT_EQ(hw.labels().size(), 1u) << "the old hardware key is deleted";
  // The random end of the label lets the new key exist beside the old one of the same name until
  // the file has been replaced.
  EXPECT_NE(hw.labels()[0], first_label);
  EXPECT_NE(second->public_key(), first->public_key());

  auto third = software.create("relay");
  ASSERT_TRUE(third);
  EXPECT_TRUE(hw.labels().empty()) << "a software key replaces the hardware key too";
  EXPECT_NE(third->public_key(), second->public_key());
}

TEST_F(KeyStoreTest, AFailedCreateKeepsTheOldKeyWorking) {
  // In the first pass the old key is in the hardware; the second pass starts by replacing it with
  // a software key, so labels is then empty. Both kinds must survive a failed create.
  for (KeyStore* old_kind : {&hardware, &software}) {
    auto old = old_kind->create("relay");
    ASSERT_TRUE(old);
    const Bytes file = read_bytes(relay);
    const auto labels = hw.labels();

    // The hardware refuses and the wrapping key can't be read: no new key.
    hw.faults.create = "The operation couldn't be completed.";
    // With the hardware refusing, create falls back to a software key, and sealing that needs the
    // wrapping key. Both faults are needed, since either one alone would leave a way to succeed.
    secrets.fail_read("the keychain is locked");
    ::testing::internal::CaptureStderr();
    auto made = hardware.create("relay");
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(made);
    // The caller gets the error of the software attempt; the hardware's reason only goes to
    // stderr, which is discarded here.
    EXPECT_EQ(made.error().text(), "encrypting the key: Keychain: the keychain is locked");
    EXPECT_EQ(read_bytes(relay), file);
    EXPECT_EQ(hw.labels(), labels);

    hw.faults = {};
    secrets.fail_read(std::nullopt);
    auto opened = hardware.open("relay");
    ASSERT_TRUE(opened && *opened) << message_of(opened);
    EXPECT_EQ((*opened)->public_key(), old->public_key());
  }
}

TEST_F(KeyStoreTest, AFailedKeyFileWriteLeavesNoHardwareKeyBehind) {
  auto old = software.create("relay");
  ASSERT_TRUE(old);
  const Bytes file = read_bytes(relay);
  fs::create_directories(relay_tmp / "blocked");  // can't be deleted or created anew
  const std::string reason = relay_tmp.string() + ": File exists";

  ::testing::internal::CaptureStderr();
  // The hardware key is made first, then writing its file fails, so the key is deleted and create
  // falls back. The software attempt needs the same temporary path and fails in the same way,
  // which is why one reason appears both on stderr and in the result.
  auto made = hardware.create("relay");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("keystore: relay: using a software key: {}\n", reason));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), reason);
  EXPECT_TRUE(hw.labels().empty()) << "the new hardware key is deleted again";
  // The old key is a software key, so this single removal can only be that of the new hardware
  // key.
  EXPECT_EQ(hw.removals(), 1u);
  EXPECT_EQ(read_bytes(relay), file);
  auto opened = software.open("relay");
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->public_key(), old->public_key());
}

TEST_F(KeyStoreTest, ForgetRemovesTheFileAndTheHardwareKey) {
  // Forgetting a name without a key file succeeds, so the call can be repeated freely.
  ASSERT_TRUE(hardware.forget("relay"));
  ASSERT_TRUE(hardware.forget("relay"));

  ASSERT_TRUE(hardware.create("relay"));
  ASSERT_TRUE(hardware.forget("relay"));
  EXPECT_FALSE(fs::exists(relay));
  EXPECT_TRUE(hw.labels().empty());
  ASSERT_TRUE(hardware.forget("relay"));

  // A file that can't be parsed names no hardware key to delete, but the file itself is still
  // removed.
  write_bytes(relay, bytes_of("not a key file"));
  ASSERT_TRUE(hardware.forget("relay"));
  EXPECT_FALSE(fs::exists(relay));

  struct Case {
    const char* what;
    std::function<void(keystore::testing::FakeEnclave::Faults&)> fault;
    std::string reason;
  } cases[] = {
      {"lookup fails", [](auto& f) { f.find = "User interaction is not allowed."; },
       "Secure Enclave: finding the key: User interaction is not allowed."},
      {"delete fails", [](auto& f) { f.remove = "The operation couldn't be completed."; },
       "Secure Enclave: deleting the key: The operation couldn't be completed."},
  };
  // A hardware failure is only a warning: forget prints it, removes the file and reports success.
  // The fault is set after create, which needs a working back end.
  for (const auto& c : cases) {
    ASSERT_TRUE(hardware.create("relay"));
    c.fault(hw.faults);
    ::testing::internal::CaptureStderr();
    auto gone = hardware.forget("relay");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("keystore: relay: deleting its Secure Enclave key: {}\n", c.reason))
        << c.what;
    EXPECT_TRUE(gone) << c.what;
    EXPECT_FALSE(fs::exists(relay)) << c.what;
    hw.faults = {};
  }

  // Here the entry at the key's path can't be removed, and that is a real error for forget.
  fs::create_directories(relay / "inside");
  auto blocked = hardware.forget("relay");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), relay.string() + ": Is a directory");
}

// SHA-256 of no bytes starts e3 b0 c4, in groups of five bits 11100 01110 11000 01100, that is 28,
// 14, 24, 12, or W, E, R, C in Crockford's alphabet. Twelve such characters use 60 bits, and the
// two hyphens make 14.
TEST(Fingerprint, IsFourteenCrockfordCharactersOfTheDigest) {
  // Worked out by hand from SHA-256.
  EXPECT_EQ(fingerprint({}), "WERC-8GMR-ZGE1");
  Bytes point(65, 0);
  point[0] = 0x04;
  EXPECT_EQ(fingerprint(point), "B7QH-MPG0-YDDH");
  for (int i = 0; i < 200; ++i) {
    const std::string f = fingerprint(bytes_of(fmt::format("key {}", i)));
    ASSERT_EQ(f.size(), 14u);
    EXPECT_EQ(f[4], '-');
    EXPECT_EQ(f[9], '-');
    // Crockford's alphabet leaves out I, L, O and U. The hyphens at 4 and 9 are cut out before the
    // check.
    EXPECT_EQ((f.substr(0, 4) + f.substr(5, 4) + f.substr(10))
                  .find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"),
              std::string::npos)
        << f;
  }
}

TEST_F(KeyStoreTest, OpensslReadsTheGeneratedPkcs8) {
  if (!keystore::testing::have("openssl")) {
    GTEST_SKIP() << "the openssl tool is not installed";
  }
  auto key = software.create("relay");
  ASSERT_TRUE(key);
  // Unsealing the file's body gives the PKCS#8 document itself, so the tool reads the same bytes
  // that open would.
  auto document = seal::unseal(secrets, body_of(relay));
  ASSERT_TRUE(document);
  write_bytes(dir / "doc.der", Bytes(document->begin(), document->end()));

  const auto text = keystore::testing::run(fmt::format(
      "openssl pkey -inform DER -in '{}' -noout -text 2>&1", (dir / "doc.der").string()));
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("prime256v1"), std::string::npos) << text.out;

  const auto pub = keystore::testing::run(
      fmt::format("openssl pkey -inform DER -in '{}' -pubout -outform DER -out '{}' 2>&1",
                  (dir / "doc.der").string(), (dir / "pub.der").string()));
  ASSERT_EQ(pub.status, 0) << pub.out;
  const Bytes spki = read_bytes(dir / "pub.der");
  ASSERT_GE(spki.size(), 65u);
  // The exported public key is a DER structure that ends with the uncompressed point, so its last
  // 65 bytes must equal public_key().
  EXPECT_EQ(Bytes(spki.end() - 65, spki.end()),
            Bytes(key->public_key().begin(), key->public_key().end()));
}

}  // namespace
