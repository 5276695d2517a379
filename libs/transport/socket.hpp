#pragma once
// The media port's UDP socket.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/clock.hpp"
#include "transport/rtc/addr.hpp"

namespace transport {

// Owns one file descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), timeout_(std::exchange(o.timeout_, kNoTimeout)) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  std::expected<rtc::SocketAddr, std::error_code> local_addr() const;
  // Errors are left to the caller to ignore.
  std::error_code send_to(std::span<const std::uint8_t> bytes, const rtc::SocketAddr& to) const;
  // Blocking receives give up after `wait` (SO_RCVTIMEO); the system call is
  // skipped when the socket already has it, as it has for most datagrams.
  std::error_code set_receive_timeout(std::chrono::microseconds wait);

 private:
  static constexpr std::chrono::microseconds kNoTimeout{-1};
  int fd_ = -1;
  std::chrono::microseconds timeout_ = kNoTimeout;  // as last set
};

inline constexpr int kSocketBuffer = 4 * 1024 * 1024;

// A bound UDP socket with 4 MiB buffers.
std::expected<Socket, std::error_code> media_socket(const rtc::SocketAddr& addr);

// The receive buffer the kernel granted, in the bytes that were asked for.
std::expected<int, std::error_code> receive_buffer(const Socket& socket);

struct Received {
  std::size_t len;
  rtc::SocketAddr source;
};

// One datagram within `timeout` (at least 1 ms, rounded up to whole
// milliseconds), nothing when none came.
std::expected<std::optional<Received>, std::error_code> recv_timeout(Socket& socket,
                                                                     std::span<std::uint8_t> buf,
                                                                     base::Duration timeout);

// Installs the process-wide cryptography (OpenSSL, libsrtp) once.
void init();

}  // namespace transport
