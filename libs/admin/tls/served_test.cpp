#include "admin/tls/served.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "admin/console/certificate.hpp"
#include "admin/testing/certs.hpp"
#include "admin/testing/console.hpp"
#include "base/testing/log_capture.hpp"
#include "keystore/testing/memory_secret_store.hpp"

namespace admin::tls {
namespace {

namespace t = admin::testing;
using console::certificate_remove;
using console::certificate_upload;

constexpr std::string_view kNoKey =
    "The key file has no readable private key in it (expected -----BEGIN PRIVATE KEY----- or "
    "similar; it must not be password-protected).";

std::string message(const CertPem& pair) {
  auto c = server_config(pair);
  return c ? std::string("ok") : c.error().text();
}

TEST(ServerConfig, AcceptsUsablePairsAndNamesWhatIsWrong) {
  auto ec = t::ec_key();
  auto rsa = t::rsa_key();
  auto other = t::ec_key();
  const std::string cert = t::certificate(ec, {"room.example"});
  const std::string rsa_cert = t::certificate(rsa, {"room.example"});
  const std::string ca_key_cert = t::certificate(other, {}, nullptr, "test CA");
  const std::string leaf = t::certificate(ec, {"room.example"}, other);
  struct Case {
    const char* name;
    CertPem pair;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"PKCS#8", {cert, t::pkcs8(ec)}, "ok"},
      {"SEC1", {cert, t::traditional(ec)}, "ok"},
      {"PKCS#1", {rsa_cert, t::traditional(rsa)}, "ok"},
      {"chain of two", {leaf + ca_key_cert, t::pkcs8(ec)}, "ok"},
      {"one file for both", {cert + t::pkcs8(ec), cert + t::pkcs8(ec)}, "ok"},
      {"encrypted key skipped for the next",
       {cert, t::encrypted_pkcs8(other, "pw") + t::pkcs8(ec)},
       "ok"},
      {"only an encrypted key", {cert, t::encrypted_pkcs8(ec, "pw")}, std::string(kNoKey)},
      {"no key", {cert, cert}, std::string(kNoKey)},
      {"key of another certificate",
       {cert, t::pkcs8(other)},
       "The private key doesn't belong to the certificate."},
      {"key only",
       {t::pkcs8(ec), t::pkcs8(ec)},
       "The certificate file has no certificate in it (expected -----BEGIN CERTIFICATE-----)."},
      {"not PEM",
       {"\x30\x82garbage", t::pkcs8(ec)},
       "The certificate file has no certificate in it (expected -----BEGIN CERTIFICATE-----)."},
      {"broken base64",
       {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", t::pkcs8(ec)},
       "The certificate file isn't a readable PEM certificate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message(c.pair), c.expected);
  }
}

TEST(CustomPair, StoredLoadedAndRemoved) {
  base::testing::TempDir dir{"mv-custom"};
  keystore::testing::MemorySecretStore store;
  auto key = t::ec_key();
  const CertPem pair{t::certificate(key, {"room.example"}), t::pkcs8(key)};
  EXPECT_EQ(load_custom(dir.path(), &store).value(), std::nullopt);

  auto warned = store_custom(dir.path(), pair, "lobby.example", &store);
  ASSERT_TRUE(warned);
  EXPECT_EQ(*warned,
            "The certificate doesn't include the server address lobby.example, so browsers using "
            "it will show a warning.");
  EXPECT_EQ(store_custom(dir.path(), pair, "ROOM.example", &store).value(), std::nullopt);
  EXPECT_EQ(store_custom(dir.path(), pair, std::nullopt, &store).value(), std::nullopt);
  EXPECT_TRUE(base::testing::read_text(dir / kCustomKey).starts_with(keys::kSealedMagic));
  auto loaded = load_custom(dir.path(), &store).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->cert, pair.cert);
  EXPECT_EQ(loaded->key, pair.key);

  std::filesystem::remove(dir / kCustomKey);  // the certificate alone is no pair
  EXPECT_EQ(load_custom(dir.path(), &store).value(), std::nullopt);
  EXPECT_TRUE(remove_custom(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / kCustomCert));
  EXPECT_TRUE(remove_custom(dir.path()));
}

TEST(CustomPair, OnlyCertificatesReachTheCertificateFileAndOnlyTheKeyIsSealed) {
  base::testing::TempDir dir{"mv-custom"};
  keystore::testing::MemorySecretStore store;
  auto key = t::ec_key();
  auto ca = t::ec_key();
  const std::string chain =
      t::certificate(key, {"room.example"}, ca) + t::certificate(ca, {}, nullptr, "ca");
  struct Case {
    const char* name;
    CertPem uploaded;
  };
  const Case cases[] = {
      {"one bundle for both parts", {chain + t::pkcs8(key), chain + t::pkcs8(key)}},
      {"key first in the bundle", {t::pkcs8(key) + chain, t::pkcs8(key) + chain}},
      {"bundle as the certificate, its key apart", {chain + t::traditional(key), t::pkcs8(key)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_custom(dir.path(), c.uploaded, std::nullopt, &store));
    const std::string cert_file = base::testing::read_text(dir / kCustomCert);
    EXPECT_EQ(cert_file, chain);
    EXPECT_EQ(cert_file.find("PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(base::testing::read_text(dir / kCustomKey).starts_with(keys::kSealedMagic));
    auto loaded = load_custom(dir.path(), &store).value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->key, t::pkcs8(key));
    EXPECT_TRUE(server_config(*loaded));
  }
}

TEST(CustomPair, ACertificateFileStoredWithItsKeyLosesTheKeyWhenRead) {
  base::testing::TempDir dir{"mv-custom"};
  keystore::testing::MemorySecretStore store;
  auto key = t::ec_key();
  const std::string cert = t::certificate(key, {"room.example"});
  ASSERT_TRUE(store_custom(dir.path(), {cert, t::pkcs8(key)}, std::nullopt, &store));
  base::testing::write_text(dir / kCustomCert, cert + t::pkcs8(key));  // as stored before
  auto loaded = load_custom(dir.path(), &store).value();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(server_config(*loaded));
  EXPECT_EQ(base::testing::read_text(dir / kCustomCert), cert);
}

TEST(ReloadTls, AnAddressChangedOutsideTheConsoleGetsACertificateNamingIt) {
  base::testing::LogCapture log;
  t::Console console;
  config::Config settings;
  auto run = [&] {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, console.state().reload_tls_locked(settings),
                                      boost::asio::use_future);
    io.run();
    done.get();
  };
  settings.hostname = " lobby.example ";
  auto before = console.state().tls->current();
  run();
  EXPECT_NE(console.state().tls->current(), before);
  EXPECT_TRUE(names(base::testing::read_text(console.dir() / "cert.pem"), "lobby.example"));
  // A failure leaves what is served and says why.
  std::filesystem::remove(console.dir() / "cert.pem");
  std::filesystem::create_directories(console.dir() / "cert.pem" / "x");
  settings.hostname = "other.example";
  before = console.state().tls->current();
  run();
  EXPECT_EQ(console.state().tls->current(), before);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("admin: certificate not updated for the server address: "))
      << lines.back();
}

TEST(CustomPair, AKeyFromAnotherComputerFallsBackToTheSelfSignedOne) {
  base::testing::TempDir dir{"mv-custom"};
  keystore::testing::MemorySecretStore store;
  auto key = t::ec_key();
  ASSERT_TRUE(store_custom(dir.path(), {t::certificate(key, {}), t::pkcs8(key)}, {}, &store));
  keystore::testing::MemorySecretStore elsewhere;
  base::testing::LogCapture log;
  auto chosen = active(dir.path(), std::nullopt, {&elsewhere});
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->custom);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with(
      "admin: uploaded certificate not used: The stored private key can't be decrypted on this "
      "computer (was it copied from another one?): "));
  EXPECT_TRUE(lines.front().ends_with(". Upload the certificate again."));
}

// --- the upload and removal handlers ---

std::string multipart(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, data] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (name != "csrf") {
      body += "; filename=\"" + name + ".pem\"";
    }
    body += "\r\n\r\n" + data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

http::Request upload(const t::Console::Signed& s,
                     const std::vector<std::pair<std::string, std::string>>& parts) {
  return t::request("POST", "/admin/certificate",
                    {s.cookie, {"Content-Type", "multipart/form-data; boundary=XyZ"}},
                    multipart(parts));
}

TEST(CertificateUpload, RefusalsComeInOrder) {
  t::Console console;
  auto s = console.sign_in();
  auto key = t::ec_key();
  const std::string cert = t::certificate(key, {"localhost"});
  std::string big(65'537, 'x');
  struct Case {
    const char* name;
    http::Request req;
    int status;
    std::string text;
  };
  auto no_boundary = upload(s, {});
  no_boundary.headers[1].value = "multipart/form-data";
  auto big_without_boundary = no_boundary;
  big_without_boundary.body_too_large = true;
  auto no_session = upload(s, {{"csrf", s.csrf}, {"cert", cert}, {"key", t::pkcs8(key)}});
  no_session.headers[0].value = "__Host-rs_session=0000";
  const std::vector<Case> cases = {
      {"bad boundary", no_boundary, 400, "Invalid `boundary` for `multipart/form-data` request"},
      {"bad boundary before the body size", big_without_boundary, 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      {"part too large", upload(s, {{"csrf", "wrong"}, {"cert", big}}), 413,
       "The certificate or key file is too large."},
      {"broken stream",
       [&] {
         auto r = upload(s, {{"csrf", s.csrf}});
         r.body.resize(r.body.size() - 8);
         return r;
       }(),
       400, "Error parsing `multipart/form-data` request: incomplete part"},
      {"wrong token", upload(s, {{"csrf", "wrong"}, {"cert", cert}}), 403,
       "Forbidden. Reload the admin page and try again."},
      {"no session", no_session, 403, "Forbidden. Reload the admin page and try again."},
      {"only the certificate", upload(s, {{"csrf", s.csrf}, {"cert", cert}}), 400,
       "Choose both the certificate file and its private key file."},
      {"mismatched key",
       upload(s, {{"csrf", s.csrf}, {"cert", cert}, {"key", t::pkcs8(t::ec_key())}}), 400,
       "Certificate not saved: The private key doesn&#39;t belong to the certificate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = console.run(certificate_upload, c.req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
  }
  EXPECT_FALSE(std::filesystem::exists(console.dir() / kCustomCert));
  EXPECT_FALSE(std::filesystem::exists(console.dir() / kCustomKey));
}

TEST(CertificateUpload, ServesTheUploadThenTheSelfSignedOneAgain) {
  base::testing::LogCapture log;
  t::Console console;
  auto s = console.sign_in();
  auto key = t::ec_key();
  const std::string cert = t::certificate(key, {"localhost"}) + std::string(65'536 - 2000, '\n');
  auto before = console.state().tls->current();
  auto res = console.run(
      certificate_upload,
      upload(s, {{"csrf", s.csrf}, {"cert", cert.substr(0, 65'536)}, {"key", t::pkcs8(key)}}));
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(http::find_header(res.headers, "Location"), "/admin/?m=cert");
  EXPECT_EQ(t::served_fingerprint(*console.state().tls), t::fingerprint(cert));
  EXPECT_NE(console.state().tls->current(), before);
  EXPECT_EQ(log.lines().back(), "admin: now serving the uploaded certificate");

  auto removed = console.run(
      certificate_remove, t::form_post("/admin/certificate/remove", "csrf=" + s.csrf, {s.cookie}));
  EXPECT_EQ(removed.status, 303);
  EXPECT_EQ(http::find_header(removed.headers, "Location"), "/admin/?m=certremoved");
  EXPECT_EQ(t::served_fingerprint(*console.state().tls),
            t::fingerprint(base::testing::read_text(console.dir() / "cert.pem")));
  EXPECT_EQ(log.lines().back(), "admin: now serving the self-signed certificate");
  const auto count = log.lines().size();
  auto again = console.run(certificate_remove,
                           t::form_post("/admin/certificate/remove", "csrf=" + s.csrf, {s.cookie}));
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(log.lines().size(), count);  // nothing changed, nothing said
}

TEST(CertificateUpload, SkipsAPartWithoutAName) {
  t::Console console;
  auto s = console.sign_in();
  auto key = t::ec_key();
  const std::string cert = t::certificate(key, {"localhost"});
  auto req = upload(s, {{"csrf", s.csrf}, {"cert", cert}, {"key", t::pkcs8(key)}});
  req.body = "--XyZ\r\nContent-Disposition: form-data\r\n\r\n" + std::string(70'000, 'x') + "\r\n" +
             req.body;
  auto res = console.run(certificate_upload, req);
  EXPECT_EQ(res.status, 303) << res.body;
  EXPECT_EQ(t::served_fingerprint(*console.state().tls), t::fingerprint(cert));
}

TEST(CertificateUpload, AnUncoveredServerAddressIsSavedWithAWarning) {
  t::Console console;
  base::testing::write_text(console.dir() / "config.json", R"({"hostname": " lobby.example "})");
  auto s = console.sign_in();
  auto key = t::ec_key();
  const std::string cert = t::certificate(key, {"other.example"});
  auto res = console.run(certificate_upload,
                         upload(s, {{"csrf", s.csrf}, {"cert", cert}, {"key", t::pkcs8(key)}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Certificate saved. Reload the page to start using it."),
            std::string::npos);
  EXPECT_NE(res.body.find("server address lobby.example, so browsers"), std::string::npos);
  EXPECT_EQ(t::served_fingerprint(*console.state().tls), t::fingerprint(cert));
}

}  // namespace
}  // namespace admin::tls
