/*
 * Checks that reserved ports avoid the kernel's ephemeral range, the program's own ports, ports
 * locked by another process and ports already bound. Some tests use the default pool and the
 * machine's real range; the others build an OwnPool, whose range file decides which ports are
 * candidates and whose lock folder is private. Failures are checked by kind and by message.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "base/testing/ports.hpp"

namespace base::testing {
namespace {

// Written out as plain numbers, so that the check does not depend on the pool's own list.
const std::set<std::uint16_t> kProgramPorts = {80, 443, 47800, 47801, 47802};

// A pool of its own: a range file written here and a private lock folder.
struct OwnPool {
  // Declared first, so the folder exists before the pool's paths are set and is removed last.
  TempDir dir{"mv-ports"};
  PortPool pool;
  explicit OwnPool(const std::string& range) {
    write_text(dir / "range", range);
    pool.range_file = dir / "range";
    pool.lock_folder = dir / "locks";
  }
};

TEST(ReservePort, PortsHeldAtOnceLieOutsideTheKernelsRangeAndDiffer) {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  ASSERT_TRUE(in >> low >> high);
  std::vector<ReservedPort> held;
  std::set<std::uint16_t> numbers;
  for (int i = 0; i < 12; ++i) {
    // Kept in the vector so that all twelve reservations overlap; a port given back early could
    // rightly be given out again.
    held.push_back(reserve_port());
    const std::uint16_t port = held.back().number();
    SCOPED_TRACE(port);
    EXPECT_TRUE(port < low || port > high);
    EXPECT_GT(port, 1024);
    EXPECT_FALSE(kProgramPorts.contains(port));
    // insert() reports false for a number already in the set, which catches a port handed out
    // twice.
    EXPECT_TRUE(numbers.insert(port).second) << "given twice";
  }
}

// The other process takes the first free port and keeps it until told to end.
TEST(ReservePort, APortLockedByAnotherProcessIsNotGivenOut) {
  int said[2], told[2];
  ASSERT_EQ(::pipe(said), 0);
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes the pipe ends it does not use. Its copy of told[1] matters most: left open,
  // it would keep the child's read from ever seeing the end of the pipe. It leaves through _exit,
  // so the test program's exit handlers do not run a second time.
  if (child == 0) {
    ::close(said[0]);
    ::close(told[1]);
    auto port = try_reserve_port();
    // Zero stands for a failed reservation, so the parent gets an answer either way and does not
    // block.
    const std::uint16_t number = port ? port->number() : 0;
    (void)!::write(said[1], &number, sizeof number);
    char end;
    (void)!::read(told[0], &end, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(said[1]);
  ::close(told[0]);
  std::uint16_t theirs = 0;
  // Blocks until the child has its port, so the lock is in place before this process asks for one.
  ASSERT_EQ(::read(said[0], &theirs, sizeof theirs), ssize_t(sizeof theirs));
  ::close(said[0]);
  ASSERT_NE(theirs, 0) << "the other process got no port";
  {
    const ReservedPort mine = reserve_port();
    EXPECT_NE(mine.number(), theirs);
  }
  ::close(told[1]);
  ::waitpid(child, nullptr, 0);
}

// A socket bound to the port by someone who took no lock: the pool's first
// candidate is the socket's port.
TEST(ReservePort, APortSomethingIsBoundToIsSkipped) {
  struct Case {
    const char* name;
    int family;
    int type;
  };
  for (const Case c : {Case{"tcp", AF_INET, SOCK_STREAM}, Case{"udp", AF_INET, SOCK_DGRAM},
                       Case{"tcp6", AF_INET6, SOCK_STREAM}, Case{"udp6", AF_INET6, SOCK_DGRAM}}) {
    SCOPED_TRACE(c.name);
    base::UniqueFd fd(::socket(c.family, c.type | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (c.family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(a);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      len = sizeof v6;
    }
    // The port field is still zero, so the kernel picks a free port; getsockname then writes the
    // chosen one into the same storage.
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::uint16_t bound =
        ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                  : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    // The range ends just below the bound port. With port 40000 the file says "1025 39999", which
    // leaves 40000 as the lowest port above the range, and the pool must pass over it.
    OwnPool own("1025 " + std::to_string(bound - 1) + "\n");
    auto port = try_reserve_port(own.pool);
    ASSERT_TRUE(port) << port.error().text();
    EXPECT_GT(port->number(), bound);
  }
}

TEST(ReservePort, ThePortsTheProgramListensOnByDefaultAreLeftOut) {
  OwnPool own("1025 47799\n");
  auto port = try_reserve_port(own.pool);
  ASSERT_TRUE(port) << port.error().text();
  // The range ends at 47799, so 47800, 47801 and 47802 would come next; leaving them out makes
  // 47803 the lowest valid answer.
  EXPECT_GE(port->number(), 47803);
}

TEST(ReservePort, WhenNoPortCanBeHadItSaysWhy) {
  struct Case {
    const char* range;
    PortErrorKind kind;
    const char* text;
  };
  // The three rows are a missing range file, a range whose ends are reversed, and a range that
  // reaches 65535. The last leaves no candidate above it, and the ports below 1025 are not tried
  // either, hence "0 tried".
  for (const Case c : {
           Case{nullptr, PortErrorKind::no_range, "no ephemeral port range: can't read"},
           Case{"40000 30000\n", PortErrorKind::no_range, "says 40000 to 30000"},
           Case{"1025 65535\n", PortErrorKind::none_free,
                "no free port for the test: none outside 1025-65535 was free (0 tried)"},
       }) {
    SCOPED_TRACE(c.range != nullptr ? c.range : "no file");
    OwnPool own(c.range != nullptr ? c.range : "");
    if (c.range == nullptr) {
      // OwnPool writes its range file in every case, so the row for a missing file has to delete
      // it again.
      std::filesystem::remove(own.pool.range_file);
    }
    auto port = try_reserve_port(own.pool);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().kind, c.kind);
    // Searches for a part of the message, since the first two rows give only a piece of the full
    // text.
    EXPECT_NE(port.error().text().find(c.text), std::string::npos) << port.error().text();
  }
}

TEST(ReservePort, ALockFolderThatIsAFileIsAClearFailure) {
  OwnPool own("30000 40000\n");
  // A plain file now occupies the lock folder's path, so no folder can be made or used there.
  write_text(own.pool.lock_folder, "");
  auto port = try_reserve_port(own.pool);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().kind, PortErrorKind::no_lock_folder);
  EXPECT_EQ(port.error().text(),
            "no folder for port lock files: " + own.pool.lock_folder.string() + ": not a folder");
}

}  // namespace
}  // namespace base::testing
