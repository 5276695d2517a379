/*
 * Checks the PEM functions against text made by OpenSSL's own writers. The helpers turn fresh keys
 * into each private key form and into self-signed certificates, and the tests join those pieces in
 * different orders to see which section is picked and where reading stops. Keys are compared by
 * value and certificates by common name, so picking the wrong section shows up.
 */
#include "keystore/pem.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

namespace ossl = keystore::ossl;
namespace pem = keystore::pem;
using Kind = keystore::Error::Kind;

using Write = int (*)(BIO*, EVP_PKEY*);

std::string key_text(EVP_PKEY* key, Write write) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  write(bio.get(), key);
  return ossl::bio_text(bio.get());
}

// Writes the "PRIVATE KEY" form, whatever the key's type.
int pkcs8(BIO* b, EVP_PKEY* k) {
  return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
}
// The label follows the key's type: "EC PRIVATE KEY" for an EC key and "RSA PRIVATE KEY" for an
// RSA one, which is why the pkcs1 case uses this writer too.
int sec1(BIO* b, EVP_PKEY* k) {
  return PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
}
char kPass[] = "secret";
// Gives the label "ENCRYPTED PRIVATE KEY" and no header, so is_private_key turns it down by label
// alone. The 6 is the password's length without its terminating zero.
int encrypted_pkcs8(BIO* b, EVP_PKEY* k) {
  return PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_128_cbc(), kPass, 6, nullptr, nullptr);
}
// "Proc-Type: 4,ENCRYPTED" in the section's header.
int encrypted_sec1(BIO* b, EVP_PKEY* k) {
  // The label stays "EC PRIVATE KEY", so only the header marks the section as encrypted.
  return PEM_write_bio_PrivateKey_traditional(
      b, k, EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(kPass), 6, nullptr, nullptr);
}

// A self-signed certificate valid for one hour from now. The names, dates and public key must be
// set before X509_sign, since the signature covers them.
std::string certificate(EVP_PKEY* key, const char* name) {
  ossl::X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_set_pubkey(x.get(), key);
  X509_sign(x.get(), key, EVP_sha256());
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x.get());
  return ossl::bio_text(bio.get());
}

std::string common_name(X509* x) {
  char buf[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

// The lines around it are well formed but "!!!!" isn't Base64, so the reader fails inside the
// section. That differs from finding no further start line, and it makes `readable` false.
const std::string kBrokenSection = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";

bool same_key(EVP_PKEY* a, EVP_PKEY* b) { return EVP_PKEY_eq(a, b) == 1; }

// The keys to be passed over belong to `other`, so decoding the wrong section fails the comparison
// with `ec`. The last case shows that a broken section after the key does no harm.
TEST(PemKey, FirstPlainKeyOfTheThreeFormsOthersPassedOver) {
  ossl::Pkey ec(EVP_EC_gen("P-256"));
  ossl::Pkey other(EVP_EC_gen("P-256"));
  ossl::Pkey rsa(EVP_RSA_gen(2048));
  const std::string cert = certificate(ec.get(), "room");
  // `expected` borrows from the handles above, which outlive the table.
  struct Case {
    const char* name;
    std::string text;
    EVP_PKEY* expected;
  } cases[] = {
      {"pkcs8", key_text(ec.get(), pkcs8), ec.get()},
      {"sec1", key_text(ec.get(), sec1), ec.get()},
      {"pkcs1", key_text(rsa.get(), sec1), rsa.get()},
      {"after a certificate", cert + key_text(ec.get(), pkcs8), ec.get()},
      {"encrypted pkcs8 passed over",
       key_text(other.get(), encrypted_pkcs8) + key_text(ec.get(), pkcs8), ec.get()},
      {"encrypted header passed over",
       key_text(other.get(), encrypted_sec1) + key_text(ec.get(), sec1), ec.get()},
      {"first of two", key_text(ec.get(), sec1) + key_text(other.get(), pkcs8), ec.get()},
      {"unreadable tail after the key", key_text(ec.get(), pkcs8) + kBrokenSection, ec.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = pem::private_key(c.text);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_TRUE(same_key(key->get(), c.expected));
  }
}

TEST(PemKey, FailuresSayWhetherAKeyWasFound) {
  ossl::Pkey ec(EVP_EC_gen("P-256"));
  std::string malformed = key_text(ec.get(), pkcs8);
  // Overwrites the first eight Base64 characters after the BEGIN line. They decode to six zero
  // bytes, so the PEM layer still accepts the section, but the DER no longer starts with a
  // sequence and the failure is BadKey rather than NoKey.
  malformed.replace(malformed.find('\n') + 1, 8, "AAAAAAAA");
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
  } cases[] = {
      {"empty", "", Kind::NoKey},
      {"certificate only", certificate(ec.get(), "room"), Kind::NoKey},
      {"only encrypted", key_text(ec.get(), encrypted_pkcs8) + key_text(ec.get(), encrypted_sec1),
       Kind::NoKey},
      {"unreadable before the key", kBrokenSection + key_text(ec.get(), pkcs8), Kind::NoKey},
      {"malformed key", malformed, Kind::BadKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = pem::private_key(c.text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind, c.kind);
    // Holds for empty input too, where the text is the reader's reason for stopping.
    EXPECT_FALSE(key.error().text().empty());
  }
}

TEST(PemCertificates, ChainInFileOrderAndWhereReadingStopped) {
  ossl::Pkey ec(EVP_EC_gen("P-256"));
  const std::string leaf = certificate(ec.get(), "leaf");
  const std::string ca = certificate(ec.get(), "ca");
  const std::string key = key_text(ec.get(), pkcs8);

  // The key between the two certificates is skipped without upsetting their order.
  auto chain = pem::certificates(leaf + key + ca);
  ASSERT_TRUE(chain) << chain.error().text();
  ASSERT_EQ(chain->certificates.size(), 2u);
  EXPECT_EQ(common_name(chain->certificates[0].get()), "leaf");
  EXPECT_EQ(common_name(chain->certificates[1].get()), "ca");
  EXPECT_TRUE(chain->readable);

  // Reading can't resume after the broken section, so `ca` is lost and only `leaf` is returned.
  // The call still succeeds; `readable` and `stop` are what tell the caller that the chain may be
  // short.
  auto tail = pem::certificates(leaf + kBrokenSection + ca);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->certificates.size(), 1u);
  EXPECT_FALSE(tail->readable);
  EXPECT_FALSE(tail->stop.empty());

  // Base64 that decodes to something other than a certificate.
  auto bad = pem::certificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::BadCertificate);
  EXPECT_FALSE(bad.error().text().empty());
}

TEST(PemOnly, KeepsTheChosenSectionsVerbatim) {
  ossl::Pkey ec(EVP_EC_gen("P-256"));
  ossl::Pkey other(EVP_EC_gen("P-256"));
  const std::string cert = certificate(ec.get(), "leaf");
  const std::string key = key_text(ec.get(), pkcs8);
  const std::string second = key_text(other.get(), pkcs8);
  // Five sections: two plain keys, one encrypted key and the same certificate twice, which shows
  // that duplicates are kept.
  const std::string bundle = key + cert + key_text(ec.get(), encrypted_pkcs8) + second + cert;

  EXPECT_EQ(pem::only(bundle, pem::is_certificate).value(), cert + cert);
  EXPECT_EQ(pem::only(bundle, pem::is_private_key, 1).value(), key);
  EXPECT_EQ(pem::only(bundle, pem::is_private_key).value(), key + second);
  EXPECT_EQ(pem::only(cert, pem::is_private_key).value(), "");
}

}  // namespace
