#pragma once
// Binding the console's listening sockets at start-up: IPv4 listeners, and
// the admin port's three attempts followed by a scan for a free port.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "admin/error.hpp"
#include "base/file.hpp"

namespace admin {

// An IPv4 listener on `address` (dotted text) and `port` with address reuse
// and a backlog of 128, still blocking.
std::expected<base::UniqueFd, std::error_code> listen_ipv4(const std::string& address,
                                                           std::uint16_t port);

// The ports the scan tries after the configured one stays busy: upward from
// the next port through 65535 (65535 itself when configured there), then,
// when the configured port is above 1024, from 1024 up to it; never a port
// in `skip`.
std::vector<std::uint16_t> scan_order(std::uint16_t configured,
                                      std::span<const std::uint16_t> skip);

struct BoundPort {
  base::UniqueFd fd;
  std::uint16_t port = 0;
  bool moved = false;  // not the configured port
};

// Why no admin port could be bound (kinds bind and no_free_port).

using TryBind = std::function<std::expected<base::UniqueFd, std::error_code>(std::uint16_t)>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Three attempts on the configured port, 500 ms apart, while the error is
// "address in use" or "permission denied"; any other error ends it. Then the
// scan, where any error moves on.
std::expected<BoundPort, Error> bind_admin_port(std::uint16_t configured,
                                                std::span<const std::uint16_t> skip,
                                                const TryBind& try_bind, const Sleep& sleep);

}  // namespace admin
