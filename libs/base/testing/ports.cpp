#include "base/testing/ports.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace base::testing {

namespace {

// The ports the program listens on unless told otherwise.
constexpr std::array<std::uint16_t, 5> kProgramPorts = {80, 443, 47800, 47801, 47802};
// More than a whole parallel test run holds at once.
constexpr std::size_t kMaxTries = 2000;
constexpr std::uint16_t kLowest = 1025;

PortError error(PortErrorKind kind, std::string detail) { return {kind, std::move(detail)}; }

// Whether `port` could be bound now on the wildcard address, for TCP and UDP,
// on IPv4 and (where the machine has it) IPv6. Without SO_REUSEADDR, so a
// port with connections still in TIME_WAIT counts as taken too.
bool free_to_bind(std::uint16_t port) {
  for (const int family : {AF_INET, AF_INET6}) {
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
      base::UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
      if (!fd) {
        if (family == AF_INET6 && errno == EAFNOSUPPORT) {
          break;
        }
        return false;
      }
      int bound = -1;
      if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      } else {
        // IPv6 only: the IPv4 side was checked on its own.
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      if (bound != 0) {
        return false;
      }
    }
  }
  return true;
}

// Makes the shared folder (anyone may add lock files, as in /tmp); refuses a
// link or a file in its place.
std::expected<void, PortError> prepare(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0777) == 0) {
    ::chmod(folder.c_str(), 01777);
  } else if (errno != EEXIST) {
    return std::unexpected(
        error(PortErrorKind::no_lock_folder, folder.string() + ": " + std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(
        error(PortErrorKind::no_lock_folder, folder.string() + ": not a folder"));
  }
  return {};
}

// The port's lock file, locked; an empty descriptor when someone else holds it.
std::expected<base::UniqueFd, PortError> lock(const std::filesystem::path& folder,
                                              std::uint16_t port) {
  const auto path = folder / (std::to_string(port) + ".lock");
  // Read-only is enough for flock, so one user's lock file serves another too.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EACCES || errno == ELOOP) {
      return base::UniqueFd();  // not ours to use
    }
    return std::unexpected(
        error(PortErrorKind::no_lock_folder, path.string() + ": " + std::strerror(errno)));
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return base::UniqueFd();
    }
    if (errno != EINTR) {
      return std::unexpected(
          error(PortErrorKind::no_lock_folder, path.string() + ": " + std::strerror(errno)));
    }
  }
  return fd;
}

// Below the range downwards, then above it upwards, leaving out the program's
// own ports.
std::vector<std::uint16_t> candidates(PortRange range) {
  std::vector<std::uint16_t> out;
  auto add = [&](unsigned port) {
    const auto p = static_cast<std::uint16_t>(port);
    if (std::find(kProgramPorts.begin(), kProgramPorts.end(), p) == kProgramPorts.end()) {
      out.push_back(p);
    }
  };
  for (unsigned p = range.low; p > kLowest && out.size() < kMaxTries;) {
    add(--p);
  }
  for (unsigned p = range.high + 1u; p <= 65535 && out.size() < kMaxTries; ++p) {
    add(p);
  }
  return out;
}

}  // namespace

std::string PortError::text() const {
  switch (kind) {
    case PortErrorKind::no_range:
      return "no ephemeral port range: " + detail;
    case PortErrorKind::no_lock_folder:
      return "no folder for port lock files: " + detail;
    case PortErrorKind::none_free:
      return "no free port for the test: " + detail;
  }
  return detail;
}

std::expected<PortRange, PortError> ephemeral_range(const std::filesystem::path& range_file) {
  std::ifstream in(range_file);
  long low = 0, high = 0;
  if (!(in >> low >> high)) {
    return std::unexpected(
        error(PortErrorKind::no_range, "can't read two numbers from " + range_file.string()));
  }
  if (low < 1 || high > 65535 || low > high) {
    return std::unexpected(error(
        PortErrorKind::no_range,
        range_file.string() + " says " + std::to_string(low) + " to " + std::to_string(high)));
  }
  return PortRange{static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
}

std::expected<ReservedPort, PortError> try_reserve_port(const PortPool& pool) {
  const auto range = ephemeral_range(pool.range_file);
  if (!range) {
    return std::unexpected(range.error());
  }
  if (auto ready = prepare(pool.lock_folder); !ready) {
    return std::unexpected(ready.error());
  }
  const auto ports = candidates(*range);
  for (const std::uint16_t port : ports) {
    auto held = lock(pool.lock_folder, port);
    if (!held) {
      return std::unexpected(held.error());
    }
    // Tried only under the lock: a bind, however short, on a port another
    // test holds could make its program's bind fail.
    if (*held && free_to_bind(port)) {
      return ReservedPort(port, std::move(*held));
    }
  }
  return std::unexpected(
      error(PortErrorKind::none_free, "none outside " + std::to_string(range->low) + "-" +
                                          std::to_string(range->high) + " was free (" +
                                          std::to_string(ports.size()) + " tried)"));
}

ReservedPort reserve_port() {
  auto port = try_reserve_port();
  if (!port) {
    throw std::runtime_error(port.error().text());
  }
  return std::move(*port);
}

}  // namespace base::testing
