// A connect-and-close flood against the real control port on loopback: the
// audit log and standard error get a handful of lines, not one per
// connection, and what was written before the flood stays in the log.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include "base/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "control/server.hpp"
#include "control/start.hpp"
#include "control/testing/doubles.hpp"
#include "control/testing/permits.hpp"
#include "control/testing/test_cert.hpp"

namespace cs = control::server;

namespace {

// Connects from `from` to 127.0.0.1:`port`, sends `bytes`, and closes; with
// nothing to send it resets, so no closed socket lingers on this side.
void connect_and_close(std::uint16_t port, const char* from, std::string_view bytes = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  if (bytes.empty()) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  } else {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

TEST(ControlFlood, TwentyThousandConnectionsLeaveAFewLinesAndKeepTheLog) {
  base::testing::TempDir dir{"mv-flood"};
  auto audit = std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir.path()));
  audit->record("server_started");
  const auto [cert, key] = control::testing::self_signed();
  auto tls = cs::tls_config(cert, key);
  ASSERT_TRUE(tls);
  auto shared = cs::testing::vp8_room();
  auto server = cs::Server::create(*tls, shared, nullptr, nullptr, {}, audit);
  base::testing::LogCapture lines;
  auto control = cs::start(boost::asio::ip::make_address("127.0.0.1"), 0, server);
  ASSERT_TRUE(control);
  const std::uint16_t port = control->port();

  for (int i = 0; i < 20'000; ++i) {
    connect_and_close(port, "127.0.0.1");
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
  // The listener takes connections in order: once this one from another
  // address is reported and every permit is back, the flood has been served.
  connect_and_close(port, "127.0.0.2", "not TLS\r\n\r\n");
  for (int i = 0; i < 20'000 && !(lines.contains("control: 127.0.0.2: TLS: ") &&
                                  cs::testing::free_permits(server->room()) == 8);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(lines.contains("control: 127.0.0.2: TLS: "));
  ASSERT_EQ(cs::testing::free_permits(server->room()), 8u);

  const auto text = audit::AuditLog::read_all(dir.path());
  ASSERT_TRUE(text);
  const auto records = std::count(text->begin(), text->end(), '\n');
  EXPECT_LT(records, 100) << *text;
  EXPECT_LT(lines.lines().size(), 100u);
  EXPECT_NE(text->find(R"("event":"server_started")"), std::string::npos);
}

}  // namespace
