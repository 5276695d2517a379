// The console started for real on loopback: TLS, the served certificate and
// its swap, and serving while a password hash runs.
#include "admin/start.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "admin/listen.hpp"
#include "admin/testing/certs.hpp"
#include "admin/testing/clients.hpp"
#include "admin/testing/peek.hpp"
#include "admin/tls/served.hpp"
#include "base/system.hpp"
#include "base/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "base/text.hpp"
#include "keystore/testing/memory_secret_store.hpp"

namespace admin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

// One TLS connection to the console.
class Client {
 public:
  // Connects and completes the TLS handshake before returning, with blocking calls that throw on
  // failure, so a constructed client is ready for send().
  explicit Client(std::uint16_t port) : ctx_(asio::ssl::context::tls_client), stream_(io_, ctx_) {
    // The chain isn't checked, so a self-signed certificate doesn't fail the handshake; tests
    // identify the certificate by peer_fingerprint() instead.
    SSL_CTX_set_verify(ctx_.native_handle(), SSL_VERIFY_NONE, nullptr);
    beast::get_lowest_layer(stream_).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.handshake(asio::ssl::stream_base::client);
  }
  // Writes one HTTP/1.1 request and returns without waiting for the answer. Each send() needs its
  // own receive(), in the same order, since the answers share one connection.
  void send(const std::string& method, const std::string& target, bhttp::fields headers = {},
            std::string body = {}) {
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    for (const auto& f : headers) {
      req.set(f.name_string(), f.value());
    }
    // Set after the caller's headers, so it replaces a Host passed in `headers`.
    req.set(bhttp::field::host, "localhost");
    req.body() = std::move(body);
    // Must follow the body assignment, because Content-Length is worked out from the body's size
    // at this point.
    req.prepare_payload();
    bhttp::write(stream_, req);
  }
  // `head`: the answer to a HEAD request, whose Content-Length has no body.
  bhttp::response<bhttp::string_body> receive(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    // Has to be set before the read: the parser would otherwise wait for the body bytes that a
    // HEAD answer announces but doesn't carry.
    parser.skip(head);
    // Bytes read past the end of this response stay in buffer_ for the next call, which is why the
    // buffer is a member and not a local.
    bhttp::read(stream_, buffer_, parser);
    return parser.release();
  }
  // The hex SHA-256 of the certificate received in this connection's handshake. A later swap on
  // the server doesn't change it, so it tells an old connection from a new one.
  std::string peer_fingerprint() {
    // The get1 form hands over a reference, which X509_free() below gives back.
    X509* x = SSL_get1_peer_certificate(stream_.native_handle());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    X509_free(x);
    return base::hex(std::span<const std::uint8_t>(md, n));
  }

 private:
  // stream_ is built from io_ and ctx_, so both must be declared before it; they are then also
  // destroyed after it.
  asio::io_context io_;
  asio::ssl::context ctx_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// Starts a fresh console over an empty data directory for each test. No password is stored, so the
// console begins in first-time setup.
class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", keychain_.path().c_str(), 1);
    // Port 0 lets the system pick free ports for the listeners, so the tests read the real one
    // from admin_.port.
    base::testing::write_text(
        dir_ / "config.json",
        R"({"admin_localhost_only": true, "ports": {"admin": 0, "http": 0, "https": 0, "control": 1, "media": 2}})");
    // Left null, the store would be the program's own; the one in memory keeps test secrets out of
    // it.
    StartOptions options{.services = {.store = &store_}};
    auto started =
        start(dir_.path(), std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir_.path())),
              std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    admin_ = std::move(*started);
  }
  // Dropping the handle stops the console's thread while the store, the directories and the log
  // capture it was started with still exist.
  void TearDown() override { admin_.runtime.reset(); }

  // Starts a session directly in the shared state, without going through the sign-in form, and
  // returns the Cookie header's value. The session's CSRF token is left in csrf_, so call this
  // before building a form that contains it.
  std::string cookie() {
    auto s = admin_.state->sessions.start(admin_.state->now(), base::os_random).value();
    csrf_ = s.session.csrf;
    return "__Host-rs_session=" + s.token;
  }
  // Members are destroyed in reverse order, so admin_ goes before the store and the directories,
  // and the log capture goes last.
  base::testing::LogCapture log_;
  base::testing::TempDir dir_{"mv-started"};
  base::testing::TempDir keychain_{"mv-keychain"};
  keystore::testing::MemorySecretStore store_;
  Admin admin_;
  std::string csrf_;
};

TEST_F(Started, ServesTheConsoleOverTlsWithItsHeaders) {
  // The configuration asks for port 0, so a nonzero value shows that the port really bound is
  // reported. Nothing was busy, so configured_port stays empty.
  EXPECT_NE(admin_.port, 0);
  EXPECT_TRUE(admin_.http_port);
  EXPECT_FALSE(admin_.configured_port);
  Client c(admin_.port);
  c.send("GET", "/admin/");
  auto res = c.receive();
  EXPECT_EQ(res.result_int(), 200);
  // With no stored password hash, the console's front page is the setup page.
  EXPECT_NE(res.body().find("<title>Mirravane: set up</title>"), std::string::npos);
  EXPECT_EQ(res[bhttp::field::cache_control], "no-store");
  c.send("HEAD", "/admin/style.css");
  auto head = c.receive(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_TRUE(head.body().empty());
  // HEAD reports the length that GET would send although no body follows.
  EXPECT_NE(head[bhttp::field::content_length], "0");
  c.send("PUT", "/admin/");
  EXPECT_EQ(c.receive().result_int(), 405);
  // The test never wrote "cert.pem": starting the console put its self-signed certificate there.
  EXPECT_EQ(c.peer_fingerprint(),
            testing::fingerprint(base::testing::read_text(dir_ / "cert.pem")));
}

// While the pool is busy the console keeps answering: hashing never runs on
// the console's own thread.
TEST_F(Started, AnswersWhileAPasswordHashWaitsForThePool) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  // Both jobs wait on the same shared_future to keep the pool occupied. If a worker were left
  // free, the hash could finish and "admin.json" could appear before the check below.
  for (int i = 0; i < 2; ++i) {
    admin_.runtime->blocking().submit([go] { go.wait(); });
  }
  Client setup(admin_.port);
  bhttp::fields form;
  form.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  setup.send("POST", "/admin/setup", form, "password=correct+horse&confirm=correct+horse");
  // send() returns once the bytes are written, which says nothing about the handler. The held lock
  // shows that setup is under way, so the next request really competes with it.
  while (!testing::Peek::locked(admin_.state->config_lock)) {
    std::this_thread::yield();  // the setup request has reached its hashing step
  }
  Client other(admin_.port);
  other.send("GET", "/admin/style.css");
  EXPECT_EQ(other.receive().result_int(), 200);
  // The hash isn't stored yet, so the stylesheet was served while setup was still waiting.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "admin.json"));
  // Must come before setup.receive(), which would otherwise block on an answer that can't be made
  // until the hash has run.
  release.set_value();
  auto done = setup.receive();
  EXPECT_EQ(done.result_int(), 303);
  EXPECT_EQ(done[bhttp::field::location], "/admin/?m=welcome");
}

// Sign-in heads whose bodies never come hold every place: the one that has
// waited longest makes room, so a new browser is served at once.
TEST_F(Started, ServesANewClientWhileEveryPlaceHoldsAHeadWithoutItsBody) {
  asio::io_context io;
  auto client = [&]() -> async::Task<void> {
    // Each head is complete and promises 100 body bytes, so the server has accepted a request that
    // it can't finish reading.
    auto stalled = co_await testing::unanswered_bodies(
        admin_.port, true,
        "POST /admin/login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n\r\n",
        256);
    auto fresh = co_await testing::Connection::open(admin_.port, true, "127.0.0.10");
    co_await fresh.send("GET /admin/style.css HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto answer = co_await fresh.receive();
    EXPECT_TRUE(answer && answer->result_int() == 200);
    // The first stalled connection gets no answer, the sign that its place was the one given up.
    EXPECT_FALSE(co_await stalled.front().receive());
  };
  testing::run_until_done(io, client());
}

// Covers both outcomes of save_admin_port(): a partial file keeps its other settings, and an
// unreadable one is refused with its bytes unchanged.
TEST(SaveAdminPort, ChangesOnlyThePortAndLeavesADamagedFileAlone) {
  base::testing::TempDir dir{"mv-port"};
  base::testing::write_text(dir / "config.json",
                            R"({"room_name": "Lab", "ports": {"http": 8080}})");
  ASSERT_TRUE(save_admin_port(dir.path(), 50123));
  auto cfg = config::Config::load(dir.path()).value().config;
  EXPECT_EQ(cfg.ports.admin, 50123);
  EXPECT_EQ(cfg.ports.http, 8080);
  EXPECT_EQ(cfg.room_name, "Lab");

  // Loading this gives defaults and a warning. Saving those defaults would destroy the text that
  // somebody may still want to repair.
  base::testing::write_text(dir / "config.json", "{not json");
  auto refused = save_admin_port(dir.path(), 50124);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().ends_with("; using defaults")) << refused.error().text();
  EXPECT_EQ(base::testing::read_text(dir / "config.json"), "{not json");
  // Setup depends on the stored password hash and not on "config.json", so it is still pending
  // here.
  EXPECT_TRUE(needs_setup(dir.path()));
}

// A port that stays busy moves the console (saved for the next start), and a
// download port that can't be bound is left out with one line.
TEST(StartOnBusyPorts, MovesTheAdminPortAndSkipsTheDownloadListener) {
  base::testing::TempDir dir{"mv-busy"};
  base::testing::TempDir keychain{"mv-keychain"};
  ::setenv("XDG_DATA_HOME", keychain.path().c_str(), 1);
  // The system picks a free port, and `held` keeps listening on it until the test ends, so it is
  // certain to be busy when the console starts.
  auto held = listen_ipv4("127.0.0.1", 0).value();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(held.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket address holds the port in network byte order.
  const std::uint16_t busy = ntohs(addr.sin_port);
  // {0} places the same busy port under both "admin" and "http"; doubled braces come out as single
  // ones in the JSON.
  base::testing::write_text(dir / "config.json",
                            fmt::format(R"({{"room_name": "Lab", "admin_localhost_only": true,
                       "ports": {{"admin": {0}, "http": {0}, "https": 0}}}})",
                                        busy));
  keystore::testing::MemorySecretStore store;
  base::testing::LogCapture log;
  StartOptions options{.services = {.store = &store}};
  auto started =
      start(dir.path(), std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir.path())),
            std::move(options));
  ASSERT_TRUE(started) << started.error().text();
  // The port asked for is kept in configured_port, while `port` is the one really listened on.
  EXPECT_EQ(started->configured_port, busy);
  EXPECT_NE(started->port, busy);
  EXPECT_FALSE(started->http_port);
  const auto said = log.lines();
  // The admin port is settled before the download listener is tried, so the two lines come in this
  // order.
  EXPECT_EQ(said.at(0),
            fmt::format("admin: port {} is in use; using {} instead", busy, started->port));
  EXPECT_EQ(
      said.at(1),
      fmt::format("admin: download page not served on port {}: Address already in use", busy));
  auto cfg = config::Config::load(dir.path()).value().config;
  EXPECT_EQ(cfg.ports.admin, started->port);
  EXPECT_EQ(cfg.room_name, "Lab");
  started->runtime.reset();
}

// Runs a shell command and returns its standard output behind a first line of "ok" or "failed". A
// command that exits with 0 after printing "x" gives "ok", a newline and "x"; one that can't be
// started gives "failed" and no output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  const int status = p != nullptr ? ::pclose(p) : -1;
  return (status == 0 ? "ok\n" : "failed\n") + out;
}

// The certificate `openssl s_client` is served, or "failed".
std::string served(std::uint16_t port, const std::string& version) {
  // Empty input makes s_client quit after the handshake instead of waiting for something to send.
  // A refused handshake gives a nonzero exit, which run() reports as "failed".
  auto out = run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + version +
                 " -alpn http/1.1 </dev/null 2>/dev/null");
  if (!out.starts_with("ok")) {
    return "failed";
  }
  auto begin = out.find("-----BEGIN CERTIFICATE-----");
  auto end = out.find("-----END CERTIFICATE-----");
  if (begin == std::string::npos || end == std::string::npos) {
    return "failed";
  }
  // 25 is the length of the END line, which must be part of the PEM text. With begin at 100 and
  // end at 900, the cut is 825 characters long.
  return testing::fingerprint(out.substr(begin, end + 25 - begin));
}

// Follows the served certificate from self-signed to uploaded and back, opening a new connection
// after each change because a connection keeps the certificate of its handshake.
TEST_F(Started, OpensslSeesOnlyTls13AndTheCertificateSwap) {
  if (!run("openssl version").starts_with("ok")) {
    GTEST_SKIP() << "no openssl command";
  }
  const std::string own = testing::fingerprint(base::testing::read_text(dir_ / "cert.pem"));
  EXPECT_EQ(served(admin_.port, "-tls1_2"), "failed");
  EXPECT_EQ(served(admin_.port, "-tls1_3"), own);

  auto key = testing::ec_key();
  const std::string cert = testing::certificate(key, {"localhost", "127.0.0.1"});
  // Has to run before the body is put together, since it fills csrf_.
  const std::string session = cookie();
  // Three multipart parts, csrf, cert and key, each opened by the boundary "--b"; the final
  // "--b--" ends the form. The boundary must match the one in the Content-Type header below.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + csrf_ +
      "\r\n--b\r\nContent-Disposition: form-data; name=\"cert\"; filename=\"c.pem\"\r\n\r\n" +
      cert + "\r\n--b\r\nContent-Disposition: form-data; name=\"key\"; filename=\"k.pem\"\r\n\r\n" +
      testing::pkcs8(key) + "\r\n--b--\r\n";
  Client c(admin_.port);
  bhttp::fields h;
  h.set(bhttp::field::cookie, session);
  h.set(bhttp::field::content_type, "multipart/form-data; boundary=b");
  c.send("POST", "/admin/certificate", h, body);
  auto res = c.receive();
  EXPECT_EQ(res.result_int(), 303) << res.body();
  EXPECT_EQ(served(admin_.port, "-tls1_3"), testing::fingerprint(cert));
  EXPECT_EQ(c.peer_fingerprint(), own);  // the open connection keeps its certificate

  bhttp::fields f;
  f.set(bhttp::field::cookie, session);
  f.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
  c.send("POST", "/admin/certificate/remove", f, "csrf=" + csrf_);
  EXPECT_EQ(c.receive().result_int(), 303);
  EXPECT_EQ(served(admin_.port, "-tls1_3"), own);
  auto said = log_.lines();
  EXPECT_NE(std::find(said.begin(), said.end(), "admin: now serving the uploaded certificate"),
            said.end());
  // Going back to the self-signed certificate changes the kind served, so reload_tls() logs once
  // more, and nothing is logged after it.
  EXPECT_EQ(said.back(), "admin: now serving the self-signed certificate");
}

}  // namespace
}  // namespace admin
