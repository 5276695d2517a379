#pragma once
// For tests: ports to hand to a program or peer the test starts. A port asked
// of the kernel (bind to port 0, close, pass the number on) comes from its
// ephemeral range, where any socket another process opens without a port can
// take it before the program listens. These lie outside that range, and a
// locked file per port keeps two tests, in any processes, from getting the
// same one while they hold it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/file.hpp"

namespace base::testing {

// The kernel's ephemeral port range, both ends included.
struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  bool contains(std::uint16_t port) const { return port >= low && port <= high; }
};

enum class PortErrorKind {
  no_range,        // the range file can't be read or makes no sense
  no_lock_folder,  // the folder of lock files can't be made or used
  none_free,       // every port tried was held, in use or the program's own
};

struct PortError {
  PortErrorKind kind;
  std::string detail;
  std::string text() const;
};

// Where ports come from; the defaults are this machine's.
struct PortPool {
  std::filesystem::path range_file = "/proc/sys/net/ipv4/ip_local_port_range";
  // Shared by every test on the machine, so they all see each other's locks.
  std::filesystem::path lock_folder = "/tmp/mirravane-test-ports";
};

// One port held for a test. Its lock file stays locked until the object goes,
// so keep it for as long as anything may listen on the port (the simplest: the
// test fixture's lifetime). The lock never passes to a program the test starts.
class ReservedPort {
 public:
  ReservedPort(std::uint16_t number, base::UniqueFd lock)
      : number_(number), lock_(std::move(lock)) {}

  std::uint16_t number() const { return number_; }
  std::string text() const { return std::to_string(number_); }

 private:
  std::uint16_t number_;
  base::UniqueFd lock_;
};

std::expected<PortRange, PortError> ephemeral_range(const std::filesystem::path& range_file);

// The first port, in a fixed order (down from just below the ephemeral range
// to 1025, then up from just above it), that is not one the program listens on
// by default (80, 443, 47800 to 47802), whose lock file nobody holds and that
// nothing is bound to now, for TCP or UDP, on IPv4 or IPv6. Gives up after a
// bounded number of ports.
std::expected<ReservedPort, PortError> try_reserve_port(const PortPool& pool = {});

// try_reserve_port for a test's own set-up: when no port can be had it throws
// std::runtime_error with the error's text, which fails the running test.
ReservedPort reserve_port();

}  // namespace base::testing
