/*
 * Opens IPv4 listening sockets and settles which port the admin console gets. bind_admin_port
 * retries the configured port while it is busy, then walks the list from scan_order until a bind
 * succeeds. Binding and pausing come in as functions, so the policy runs without real sockets or
 * waiting.
 */
#include "admin/listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace admin {

namespace {

constexpr int kBacklog = 128;
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{500};

bool busy(const std::error_code& ec) {
  return ec == std::errc::address_in_use || ec == std::errc::permission_denied;
}

}  // namespace

std::expected<base::UniqueFd, std::error_code> listen_ipv4(const std::string& address,
                                                           std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton returns 0 for malformed text without setting errno, so the error is made here
  // instead of taken from the system.
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::unexpected(base::last_error());
  }
  int on = 1;
  // SO_REUSEADDR has to be set before bind to have an effect on it; it lets a restarted server
  // bind while old connections linger in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    return std::unexpected(base::last_error());
  }
  return fd;
}

std::vector<std::uint16_t> scan_order(std::uint16_t configured,
                                      std::span<const std::uint16_t> skip) {
  std::vector<std::uint16_t> out;
  auto add = [&](std::uint32_t port) {
    auto p = static_cast<std::uint16_t>(port);
    if (std::find(skip.begin(), skip.end(), p) == skip.end()) {
      out.push_back(p);
    }
  };
  std::uint32_t first = configured == 65535 ? 65535u : configured + 1u;
  // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and the
  // loop would never end.
  for (std::uint32_t p = first; p <= 65535; ++p) {
    add(p);
  }
  if (configured > 1024) {
    for (std::uint32_t p = 1024; p < configured; ++p) {
      add(p);
    }
  }
  return out;
}

std::expected<BoundPort, Error> bind_admin_port(std::uint16_t configured,
                                                std::span<const std::uint16_t> skip,
                                                const TryBind& try_bind, const Sleep& sleep) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto fd = try_bind(configured);
    if (fd) {
      return BoundPort{std::move(*fd), configured, false};
    }
    if (!busy(fd.error())) {
      return std::unexpected(
          Error{.kind = Error::Kind::Bind, .detail = fd.error().message(), .port = configured});
    }
    // No pause after the last attempt: three attempts cost two pauses, one second in all, before
    // the scan.
    if (attempt < kAttempts) {
      sleep(kRetryPause);
    }
  }
  for (auto port : scan_order(configured, skip)) {
    if (auto fd = try_bind(port)) {
      // The scan can return the configured port itself, when that is 65535, so moved is worked out
      // by comparison.
      return BoundPort{std::move(*fd), port, port != configured};
    }
  }
  return std::unexpected(Error{.kind = Error::Kind::NoFreePort, .port = configured});
}

}  // namespace admin
