/*
 * Checks the scan order, the retry policy and the real listener. The policy tests hand
 * bind_admin_port a fake bind and a fake sleep that record their calls, so they need no sockets
 * and no waiting. The listener test opens real loopback sockets.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "admin/listen.hpp"

namespace admin {
namespace {

using std::chrono::milliseconds;

TEST(ScanOrder, CoversTheRangesAndSkipsTheOtherPorts) {
  const std::vector<std::uint16_t> skip = {47800, 47802, 80, 443};
  auto order = scan_order(47801, skip);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), 47803);  // 47802 is skipped
  // The scan starts at 47803, so port p sits at index p - 47803: 65535 is at 17732, and the
  // downward range begins right after it.
  EXPECT_EQ(order[65535 - 47803], 65535);
  EXPECT_EQ(order[65535 - 47803 + 1], 1024);
  EXPECT_EQ(order.back(), 47799);  // 47800 is skipped
  // 17734 ports above and 46777 below, less the two skipped ones in range, make 64509. Ports 80
  // and 443 lie below 1024 and change nothing.
  EXPECT_EQ(order.size(), (65535u - 47801u) + (47801u - 1024u) - 2u);

  // With no port above it, 65535 is listed itself, and the range from 1024 follows at once.
  EXPECT_EQ(scan_order(65535, {}).front(), 65535);
  EXPECT_EQ(scan_order(65535, {})[1], 1024);
  EXPECT_EQ(scan_order(1024, {}).size(), 65535u - 1024u);  // no downward part
  EXPECT_EQ(scan_order(1024, {}).back(), 65535);
  EXPECT_EQ(scan_order(1025, {}).back(), 1024);
}

// A fake system: ports in `busy` fail with `busy_error`, the configured one
// frees after `free_after` attempts.
struct FakeBinds {
  std::set<std::uint16_t> busy;
  std::error_code busy_error = std::make_error_code(std::errc::address_in_use);
  int free_after = 1000;
  std::vector<std::uint16_t> tried;
  std::vector<milliseconds> slept;

  // The returned function keeps a pointer to this object, so the fake must outlive it and stay in
  // place.
  TryBind bind() {
    return [this](std::uint16_t p) -> std::expected<base::UniqueFd, std::error_code> {
      tried.push_back(p);
      // The current call is already in tried, so free_after = 2 fails calls one and two and lets
      // the third through. The count covers calls on all ports, not just the configured one.
      if (busy.contains(p) && static_cast<int>(tried.size()) <= free_after) {
        return std::unexpected(busy_error);
      }
      // Success is judged by the expected holding a value, not by the descriptor, so -1 will do
      // and no real socket is opened.
      return base::UniqueFd(-1);
    };
  }
  Sleep sleep() {
    return [this](milliseconds d) { slept.push_back(d); };
  }
};

TEST(BindAdminPort, RetriesABusyPortTwiceBeforeScanning) {
  struct Case {
    std::string what;
    std::set<std::uint16_t> busy;
    std::error_code error;
    int free_after;
    std::optional<std::uint16_t> port;  // none: start fails
    std::string text;
    std::size_t sleeps;
  };
  const auto in_use = std::make_error_code(std::errc::address_in_use);
  const auto denied = std::make_error_code(std::errc::permission_denied);
  const auto other = std::make_error_code(std::errc::address_not_available);
  // 47802 is in the skip list below, so the first port scanned is 47803; where that is busy too,
  // the scan ends at 47804. An error that isn't a busy one returns at once, with no sleeps.
  const std::vector<Case> cases = {
      {"free", {}, in_use, 0, 47801, "", 0},
      {"frees on the third attempt", {47801}, in_use, 2, 47801, "", 2},
      {"stays busy", {47801, 47803}, in_use, 1000, 47804, "", 2},
      {"permission denied scans too", {47801}, denied, 1000, 47803, "", 2},
      {"other error ends it",
       {47801},
       other,
       1000,
       std::nullopt,
       "admin port 47801: " + other.message(),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBinds fake{c.busy, c.error, c.free_after, {}, {}};
    const std::vector<std::uint16_t> skip = {47800, 47802, 80, 443};
    auto got = bind_admin_port(47801, skip, fake.bind(), fake.sleep());
    EXPECT_EQ(fake.slept.size(), c.sleeps);
    for (auto d : fake.slept) {
      EXPECT_EQ(d, milliseconds(500));
    }
    if (c.port) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->port, *c.port);
      EXPECT_EQ(got->moved, *c.port != 47801);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.text);
    }
  }
}

TEST(BindAdminPort, FailsWhenNoPortIsFree) {
  FakeBinds fake;
  fake.busy = {1024};
  auto all_busy = [&](std::uint16_t p) -> std::expected<base::UniqueFd, std::error_code> {
    fake.tried.push_back(p);
    return std::unexpected(std::make_error_code(std::errc::address_in_use));
  };
  auto got = bind_admin_port(1024, {}, all_busy, fake.sleep());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "admin port 1024 is in use, and no other port is free");
  // Three attempts on 1024, then 1025 through 65535 once each: 3 + 64511 = 64514 calls.
  EXPECT_EQ(fake.tried.size(), 3u + (65535u - 1024u));
}

TEST(ListenIpv4, BindsLoopbackAndReportsABusyPort) {
  // Port 0 lets the system pick a free port, which getsockname then reads back. The first socket
  // must stay open until the second try, since address reuse doesn't let two live listeners share
  // a port.
  auto first = listen_ipv4("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(first->get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  auto again = listen_ipv4("127.0.0.1", ntohs(sa.sin_port));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::address_in_use);
  EXPECT_EQ(listen_ipv4("not an address", 1).error(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace admin
