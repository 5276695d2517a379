// The control port's set-up: the TLS configuration from PEM texts, and the
// listener's failures as the display sees them.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdio>
#include <future>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/log.hpp"
#include "control/server.hpp"
#include "control/start.hpp"
#include "control/testing/test_cert.hpp"

namespace asio = boost::asio;
namespace cs = control::server;

namespace {

// --- TLS configuration ----------------------------------------------------------

using control::testing::cert_of;
using control::testing::take_text;

// Checks how a PEM certificate and key become a TLS configuration, and how a failed start of the
// control port is reported. The first half writes keys out in several PEM forms and expects either
// a configuration or an error whose text begins with the part at fault, key or certificate. The
// second half builds a bare server and starts it twice under bad conditions: on a port that is
// already bound, where the caller gets the error, and without epoll, where the caller gets a port
// and the log gets the error.
enum class KeyForm { Pkcs8, Traditional, EncryptedPkcs8 };

// Writes `key` as one PEM block into a memory BIO and returns the text. The null cipher in the
// first two forms leaves the block unencrypted. The traditional form follows the key's type, so
// one call covers both SEC1 and PKCS#1.
std::string key_pem(EVP_PKEY* key, KeyForm form) {
  BIO* k = BIO_new(BIO_s_mem());
  switch (form) {
    case KeyForm::Pkcs8:
      PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::Traditional:  // "EC PRIVATE KEY" (SEC1) or "RSA PRIVATE KEY" (PKCS#1)
      PEM_write_bio_PrivateKey_traditional(k, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyForm::EncryptedPkcs8: {
      char pass[] = "secret";
      // The length 6 is that of "secret" without its terminating zero. A cipher makes this an
      // "ENCRYPTED PRIVATE KEY" block, a different PEM label from the plain form.
      PEM_write_bio_PKCS8PrivateKey(k, key, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr);
      break;
    }
  }
  return take_text(k);
}

std::pair<std::string, std::string> cert_and_key() { return control::testing::self_signed(); }

TEST(TlsConfig, ErrorsNameWhatIsWrong) {
  const auto [cert, key] = cert_and_key();
  // The mismatch case below rests on this second call giving a different key pair from the first.
  const auto [other_cert, other_key] = cert_and_key();
  EXPECT_TRUE(cs::tls_config(cert, key).has_value());
  // A certificate block ahead of the key is skipped.
  EXPECT_TRUE(cs::tls_config(cert, cert + key).has_value());

  // A certificate text holds no key block at all, so the fault counts as the key's.
  auto only_cert = cs::tls_config(cert, cert);
  ASSERT_FALSE(only_cert);
  EXPECT_EQ(only_cert.error().kind, control::Error::Kind::Key);
  EXPECT_TRUE(only_cert.error().text().starts_with("control key: ")) << only_cert.error().text();

  // Both texts parse here. A pair that doesn't belong together is put down to the certificate, not
  // to the key.
  auto mismatch = cs::tls_config(cert, other_key);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().text().starts_with("control certificate: "))
      << mismatch.error().text();

  std::string broken = cert;
  // The first newline ends the BEGIN line, so this overwrites characters 5 to 14 of the base64
  // body. '!' is outside the base64 alphabet, and the equal length leaves the block's markers
  // where they were.
  broken.replace(broken.find('\n') + 5, 10, "!!!!!!!!!!");
  auto bad = cs::tls_config(broken, key);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("control certificate: ")) << bad.error().text();
}

// The key is the first PKCS#8, PKCS#1 or SEC1 block; blocks of other kinds,
// an encrypted one among them, are passed over (and never ask for a password).
TEST(TlsConfig, KeyBlocksOfTheThreeKindsOthersSkipped) {
  // Two key types are needed because an EC key has no PKCS#1 form and an RSA key no SEC1 form.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  const std::string ec_cert = cert_of(ec), rsa_cert = cert_of(rsa);
  struct Case {
    const char* name;
    // A reference, so the certificate strings above must outlive the table.
    const std::string& cert;
    std::string key;
    bool ok;
  } cases[] = {
      {"pkcs8", ec_cert, key_pem(ec, KeyForm::Pkcs8), true},
      {"sec1", ec_cert, key_pem(ec, KeyForm::Traditional), true},
      {"pkcs1", rsa_cert, key_pem(rsa, KeyForm::Traditional), true},
      {"encrypted_then_plain", ec_cert,
       key_pem(ec, KeyForm::EncryptedPkcs8) + key_pem(ec, KeyForm::Pkcs8), true},
      {"encrypted_only", ec_cert, key_pem(ec, KeyForm::EncryptedPkcs8), false},
      {"empty", ec_cert, "", false},
      {"malformed", ec_cert,
       [&] {
         std::string k = key_pem(ec, KeyForm::Pkcs8);
         // Eight 'A's are valid base64 for six zero bytes, so the block still decodes but its DER
         // no longer begins with a SEQUENCE. That tests the key parser rather than the PEM reader.
         return k.replace(k.find('\n') + 1, 8, "AAAAAAAA");
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = cs::tls_config(c.cert, c.key);
    if (c.ok) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't called on
      // a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text().starts_with("control key: ")) << r.error().text();
    }
  }
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
}

// --- the server's records -------------------------------------------------------

cs::Limits no_limits() { return {}; }

// A server with no TLS configuration, event sink, media or audit log, enough for tests in which no
// client connects. The rotator's numbers are code length, rotation seconds and grace seconds.
std::shared_ptr<cs::Server> server() {
  auto shared = std::make_shared<cs::Shared>(
      pairing::code::CodeRotator({6, 180, 30}, std::chrono::steady_clock::now()),
      session::Timeouts{}, std::vector<media_types::codec::VideoCodec>{});
  return cs::Server::create(nullptr, shared, nullptr, nullptr, no_limits(), nullptr);
}

TEST(Start, APortInUseIsReportedWithThePort) {
  asio::io_context io;
  // Port 0 lets the kernel choose a free port. The acceptor listens on it until the test ends, so
  // the bind inside start must fail.
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = holder.local_endpoint().port();
  auto r = cs::start(asio::ip::make_address("127.0.0.1"), port, server());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, control::Error::Kind::Port);
  EXPECT_TRUE(r.error().text().starts_with(fmt::format("control port {}: ", port)))
      << r.error().text();
}

// When the runtime can't be built (here its epoll instance is refused, as
// when descriptors run out), start still returns the port and the thread
// reports "control: runtime: ..." instead of the failure escaping to the
// caller.
[[noreturn]] void start_without_epoll() {
  std::promise<void> reported;
  // A promise can be set only once and a second set_value throws, yet the sink may see several
  // lines. The first line releases the wait; the parent's pattern decides whether the right one
  // was logged.
  std::once_flag once;
  (void)base::set_log_sink([&](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());  // for the parent
    std::call_once(once, [&] { reported.set_value(); });
  });
  auto s = server();
  // Loads the system call number and compares it with epoll_create1. On a match it falls through
  // to the EMFILE return; otherwise it skips one instruction to the allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_create1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process. Exit code 2
  // keeps this case apart from a failed start, which gives 1.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fputs("seccomp unavailable\n", stderr);
    std::_Exit(2);
  }
  // Threads inherit the filter of the thread that creates them, so it must be installed before
  // start.
  const auto r = cs::start(asio::ip::make_address("127.0.0.1"), 0, s);
  reported.get_future().wait();
  // _Exit runs no destructors, so the sink's references to this frame stay valid to the end.
  std::_Exit(r ? 0 : 1);
}

TEST(Start, ARuntimeThatCantBeBuiltIsReportedByTheThread) {
  // The threadsafe style runs the test binary afresh for the child. The filter can't be removed
  // once installed, so it has to stay in a process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_without_epoll(), ::testing::ExitedWithCode(0), "control: runtime: ");
}

}  // namespace
