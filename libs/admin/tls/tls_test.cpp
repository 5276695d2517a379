#include "admin/tls/tls.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "keystore/ossl.hpp"
#include "keystore/seal.hpp"
#include "keystore/testing/memory_secret_store.hpp"

namespace admin::tls {
namespace {

using base::testing::read_text;
using base::testing::TempDir;
using base::testing::write_text;

struct Fixture : ::testing::Test {
  TempDir dir{"mv-admin"};
  keystore::testing::MemorySecretStore store;
  base::testing::LogCapture log;
  Identity id{"lobby7", {Ipv4{192, 168, 1, 20}, Ipv4{10, 0, 0, 5}}};
  std::expected<CertPem, Error> make(std::optional<std::string_view> address = std::nullopt) {
    return self_signed(dir.path(), address, id, {&store});
  }
};

std::unique_ptr<X509, decltype(&X509_free)> parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return {x, X509_free};
}

bool matches(const std::string& cert_pem, const std::string& key_pem) {
  auto x = parse(cert_pem);
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const bool ok = x && key && X509_check_private_key(x.get(), key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

TEST(NameList, SortedByteWiseOnceEach) {
  const Identity id{"lobby7", {Ipv4{10, 0, 0, 5}, Ipv4{192, 168, 1, 20}}};
  EXPECT_EQ(name_list("Lobby7", id),
            (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "192.168.1.20", "Lobby7", "lobby7",
                                      "localhost"}));
  EXPECT_EQ(name_list("lobby7", id).size(), 5u);
  EXPECT_EQ(name_list("10.0.0.5", id).size(), 5u);
}

TEST(NameList, ANameThatCannotGoIntoACertificateIsLeftOutWithAWarning) {
  base::testing::LogCapture log;
  const auto names = name_list(
      "Raum-S\xC3\xBC"
      "d",
      Identity{"", {}});
  EXPECT_EQ(names, (std::vector<std::string>{"127.0.0.1", "localhost"}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("admin: leaving \"Raum-S")) << lines[0];
}

TEST_F(Fixture, MakesTheCertificateProfileAndSealsTheKey) {
  auto pair = make("Lobby7");
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(read_text(dir / "cert.pem"), pair->cert);
  EXPECT_TRUE(read_text(dir / "key.pem").starts_with(keys::kSealedMagic));
  EXPECT_TRUE(pair->key.starts_with("-----BEGIN PRIVATE KEY-----"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto x = parse(pair->cert);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), 2);
  EXPECT_EQ(X509_get_ext_count(x.get()), 1);
  EXPECT_EQ(X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1), 0);
  EXPECT_FALSE(X509_EXTENSION_get_critical(X509_get_ext(x.get(), 0)));
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(x.get())), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(x.get())), V_ASN1_GENERALIZEDTIME);
  // Serial: the public point's SHA-256, 20 bytes, top bit clear.
  unsigned char point[65];
  std::size_t len = 0;
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(pub, "encoded-pub-key", point, 65, &len), 1);
  unsigned char digest[32];
  SHA256(point, len, digest);
  digest[0] &= 0x7F;
  BIGNUM* want = BN_bin2bn(digest, 20, nullptr);
  BIGNUM* got = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_EQ(BN_cmp(want, got), 0);
  BN_free(want);
  BN_free(got);
  for (const char* host : {"localhost", "127.0.0.1", "Lobby7", "lobby7", "10.0.0.5"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(names(pair->cert, host));
  }
}

TEST_F(Fixture, ReusesAPairThatStillFitsAndReplacesOneThatDoesNot) {
  auto first = make();
  ASSERT_TRUE(first);
  auto again = make();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cert, first->cert);
  EXPECT_EQ(again->key, first->key);

  auto moved = make("display.example");
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->cert, first->cert);
  EXPECT_TRUE(names(moved->cert, "display.example"));
  auto back = make("localhost");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cert, moved->cert);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Fixture, AKeyThatDoesNotMatchTheCertificateIsReplaced) {
  auto first = make();
  ASSERT_TRUE(first);
  const std::string old_cert = first->cert;
  ASSERT_TRUE(std::filesystem::remove(dir / "cert.pem"));
  auto second = make();  // new pair; keep its key, put the old certificate back
  ASSERT_TRUE(second);
  write_text(dir / "cert.pem", old_cert);
  auto third = make();
  ASSERT_TRUE(third);
  EXPECT_NE(third->cert, old_cert);
  EXPECT_TRUE(matches(third->cert, third->key));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "admin: making a new self-signed certificate: the stored key doesn't match cert.pem");
}

TEST_F(Fixture, AKeyInTheClearIsReturnedAndSealed) {
  auto first = make();
  ASSERT_TRUE(first);
  write_text(dir / "key.pem", first->key);
  auto read = keys::read(dir / "key.pem", &store);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, first->key);
  EXPECT_TRUE(read_text(dir / "key.pem").starts_with(keys::kSealedMagic));
  auto again = keys::read(dir / "key.pem", &store);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, first->key);
}

TEST_F(Fixture, AKeySealedElsewhereGivesANewPairWithTheReason) {
  auto first = make();
  ASSERT_TRUE(first);
  keystore::testing::MemorySecretStore elsewhere;
  auto read = keys::read(dir / "key.pem", &elsewhere);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with(
      "The stored private key can't be decrypted on this computer (was it copied from another "
      "one?): "));
  auto second = self_signed(dir.path(), std::nullopt, id, {&elsewhere});
  ASSERT_TRUE(second);
  EXPECT_NE(second->cert, first->cert);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("admin: making a new self-signed certificate: The stored"));
}

TEST(WritePrivate, ReplacesAStaleTemporaryFileAndIsOwnerOnly) {
  TempDir dir{"mv-admin"};
  write_text(dir / "admin.tmp", "stale");
  ASSERT_TRUE(write_private(dir / "admin.json", "{}"));
  EXPECT_EQ(read_text(dir / "admin.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir / "admin.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "admin.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

std::string cert_with(const std::vector<std::string>& dns, bool with_san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Lobby7"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 60);
  if (with_san) {
    std::string list;
    for (const auto& d : dns) {
      list += (list.empty() ? "" : ",") + d;
    }
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, list.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio, x);
  std::string out = keystore::ossl::bio_text(bio);
  BIO_free(bio);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(Names, MatchesSubjectAlternativeNamesOnly) {
  const std::string pem = cert_with({"DNS:*.rooms.lan", "DNS:Lobby7", "DNS:10.0.0.9"}, true);
  const std::pair<const char*, bool> cases[] = {
      {"a.rooms.lan", true}, {"LOBBY7", true},  {"rooms.lan", false}, {"b.a.rooms.lan", false},
      {"10.0.0.9", false},   {"lobby8", false}, {"room 1", false},
  };
  for (const auto& [host, covered] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(names(pem, host), covered);
  }
  EXPECT_FALSE(names(cert_with({}, false), "Lobby7"));
}

TEST(ValidHostname, AcceptsBareNamesAndAddressesOnly) {
  for (const char* ok : {"localhost", "my_room-1", "room.lan.", "192.168.1.1", "::1"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(valid_hostname(ok));
  }
  const std::string long_name(254, 'a');
  const std::string long_label = std::string(64, 'a') + ".lan";
  for (std::string bad :
       {std::string(""), std::string("-room"), std::string("room-"), std::string("a..b"),
        std::string(".room"), std::string("1.2.3"), std::string("192.168.001.1"),
        std::string("256.1.1.1"), std::string("*.lan"), std::string("room:8080"),
        std::string("room 1"), std::string("https://room"), long_name, long_label}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(valid_hostname(bad));
  }
}

}  // namespace
}  // namespace admin::tls
