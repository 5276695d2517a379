// Stopping the started control port with connections open: the thread is
// joined, and every connection ends the way the process's end would end it.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "control/start.hpp"
#include "control/testing/doubles.hpp"
#include "control/testing/permits.hpp"
#include "control/testing/test_cert.hpp"
#include "pairing/constants.hpp"
#include "pairing/testing/presenter.hpp"
#include "protocol/wire.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace cs = control::server;
using tcp = asio::ip::tcp;

namespace {

// A presenter app on blocking sockets. A read that waits longer than a few
// seconds fails: the room never answered or never closed.
class App {
 public:
  explicit App(std::uint16_t port) : ctx_(ssl::context::tls_client), stream_(io_, ctx_) {
    ctx_.set_verify_mode(ssl::verify_none);
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval limit{10, 0};
    ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                 sizeof limit);
    stream_.handshake(ssl::stream_base::client);
  }

  std::vector<std::uint8_t> binding() {
    std::vector<std::uint8_t> out(32);
    const auto label = pairing::kTlsExporterLabel;
    SSL_export_keying_material(stream_.native_handle(), out.data(), out.size(), label.data(),
                               label.size(), nullptr, 0, 0);
    return out;
  }

  void send(const protocol::Message& m) { asio::write(stream_, asio::buffer(protocol::encode(m))); }

  // The next message; none once the room has closed the connection.
  std::optional<protocol::Message> next() {
    std::uint8_t header[4];
    boost::system::error_code ec;
    asio::read(stream_, asio::buffer(header), ec);
    if (ec) {
      return std::nullopt;
    }
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) |
                                 (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | header[3];
    std::vector<std::uint8_t> payload(length);
    asio::read(stream_, asio::buffer(payload), ec);
    if (ec) {
      return std::nullopt;
    }
    auto m = protocol::decode(payload);
    EXPECT_TRUE(m.has_value());
    return m ? std::optional(std::move(*m)) : std::nullopt;
  }

  // Pairs with `code`, asking for a seat to resume; the room's last answer.
  protocol::Message pair(const std::string& code) {
    protocol::Hello h;
    h.version = protocol::VERSION;
    h.client_os = "os";
    h.client_name = "p";
    h.resumes = true;
    send(h);
    const auto candidates = next();
    EXPECT_TRUE(candidates && std::holds_alternative<protocol::Pake>(*candidates));
    protocol::Pake replies;
    for (const auto& c : std::get<protocol::Pake>(*candidates).candidates) {
      const auto a = pairing::testing::answer(c.bytes, code, binding());
      replies.replies.push_back({protocol::Hex{a.reply.packet}, protocol::Hex{a.reply.mac}});
    }
    send(replies);
    return next().value_or(protocol::Bye{});
  }

  // The types of what the room still sends until it closes the connection.
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    while (auto m = next()) {
      out.emplace_back(protocol::type_name(*m));
    }
    return out;
  }

 private:
  asio::io_context io_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> stream_;
};

// Whether the room closed a connection on which nothing was said.
bool closed(tcp::socket& socket) {
  const timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// A presenter that paired (its seat held for resume) and a connection still
// in its TLS handshake are open when the control port stops: both are closed
// without a Bye, and nothing is recorded, reported or written about them:
// no held seat, no session end, no TLS failure. The room is left free and the
// port can be bound again.
TEST(ControlStop, ConnectionsEndWithoutAWordAndThePortIsFree) {
  base::testing::TempDir dir{"mv-stop"};
  auto audit = std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir.path()));
  const auto [cert, key] = control::testing::self_signed();
  auto tls = cs::tls_config(cert, key);
  ASSERT_TRUE(tls);
  auto shared = cs::testing::vp8_room();
  auto media = std::make_shared<cs::testing::MediaDouble>(cs::testing::MediaDouble::Mode::Answer);
  cs::testing::EventRecorder events;
  auto server = cs::Server::create(*tls, shared, events.sink(), media, {}, audit);
  base::testing::LogCapture log;
  auto control = cs::start(asio::ip::make_address("127.0.0.1"), 0, server);
  ASSERT_TRUE(control);
  const std::uint16_t port = control->port();

  // Accepted first, so it waits in its TLS handshake once the app has paired.
  asio::io_context io;
  tcp::socket raw(io);
  raw.connect({asio::ip::make_address("127.0.0.1"), port});
  App app(port);
  const std::string code = shared->with_rotator([](auto& r) { return r.code(); });
  const auto verdict = app.pair(code);
  ASSERT_TRUE(std::holds_alternative<protocol::PakeOk>(verdict)) << protocol::debug(verdict);
  // The first heartbeat follows the pairing's line, record and events.
  const auto heartbeat = app.next();
  ASSERT_TRUE(heartbeat && std::holds_alternative<protocol::Heartbeat>(*heartbeat));

  control->stop();

  const auto rest = app.rest();
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "bye"), 0);
  EXPECT_TRUE(closed(raw));
  EXPECT_EQ(log.lines(), std::vector<std::string>{R"(control: 127.0.0.1: paired with "p" ("os"))"});
  const auto audited = audit::AuditLog::read_all(dir.path());
  ASSERT_TRUE(audited);
  EXPECT_EQ(std::count(audited->begin(), audited->end(), '\n'), 1) << *audited;
  EXPECT_NE(audited->find(R"("event":"paired")"), std::string::npos) << *audited;
  EXPECT_EQ(
      events.lines(),
      (std::vector<std::string>{
          R"({"event":"paired","name":"p","os":"os","ip":"127.0.0.1","codec":"vp8","kind":"desktop"})",
          R"({"event":"state","state":"connected"})"}));
  EXPECT_EQ(media->stops, 0);
  EXPECT_FALSE(server->room().busy());
  EXPECT_EQ(cs::testing::free_permits(server->room()), 8u);

  auto again = cs::start(asio::ip::make_address("127.0.0.1"), port, server);
  ASSERT_TRUE(again) << again.error().text();
  again->stop();
  control->stop();  // a second stop does nothing
}

}  // namespace
