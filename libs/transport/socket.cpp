#include "transport/socket.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "transport/rtc/srtp.hpp"

namespace transport {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(o.fd_, -1);
    timeout_ = std::exchange(o.timeout_, kNoTimeout);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<rtc::SocketAddr, std::error_code> Socket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(last_error());
  }
  auto a = rtc::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!a) {
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  }
  return *a;
}

std::error_code Socket::send_to(std::span<const std::uint8_t> bytes,
                                const rtc::SocketAddr& to) const {
  if (bytes.size() > std::size_t(std::numeric_limits<int>::max())) {
    return std::make_error_code(std::errc::message_size);
  }
  sockaddr_storage ss;
  auto len = to.to_sockaddr(ss);
  // Linux has no SO_NOSIGPIPE; the flag does the same per call.
  if (::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss),
               len) < 0) {
    return last_error();
  }
  return {};
}

std::error_code Socket::set_receive_timeout(std::chrono::microseconds wait) {
  if (wait == timeout_) {
    return {};
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    timeout_ = kNoTimeout;
    return last_error();
  }
  timeout_ = wait;
  return {};
}

std::expected<Socket, std::error_code> media_socket(const rtc::SocketAddr& addr) {
  int fd = ::socket(addr.ip.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    return std::unexpected(last_error());
  }
  Socket s(fd);
  // Linux caps SO_RCVBUF at net.core.rmem_max; SO_RCVBUFFORCE passes the cap
  // when we may (CAP_NET_ADMIN).
  int size = kSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_storage ss;
  auto len = addr.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return std::unexpected(last_error());
  }
  // Said once the port is ours, so retries on a busy port don't repeat it.
  if (auto got = receive_buffer(s); got && *got < kSocketBuffer) {
    base::log("media", fmt::format("receive buffer is {} bytes, smaller than the {} asked for "
                                   "(net.core.rmem_max)",
                                   *got, kSocketBuffer));
  }
  return s;
}

std::expected<int, std::error_code> receive_buffer(const Socket& socket) {
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) {
    return std::unexpected(last_error());
  }
  // Linux doubles what it grants to cover its own bookkeeping and reports that.
  return got / 2;
}

std::expected<std::optional<Received>, std::error_code> recv_timeout(Socket& socket,
                                                                     std::span<std::uint8_t> buf,
                                                                     base::Duration timeout) {
  using namespace std::chrono;
  // The kernel counts the wait in scheduler ticks (1 to 10 ms) anyway; whole
  // milliseconds let a burst of datagrams share one setting.
  const auto wait = ceil<milliseconds>(std::max<base::Duration>(timeout, milliseconds(1)));
  if (auto e = socket.set_receive_timeout(wait); e) {
    return std::unexpected(e);
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ssize_t n =
      ::recvfrom(socket.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) {
    int e = errno;
    // On Linux an ICMP error for an earlier send surfaces here: the socket itself is fine.
    if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EINTR || e == ECONNRESET ||
        e == ECONNREFUSED) {
      return std::optional<Received>();
    }
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  auto from = rtc::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!from) {
    return std::optional<Received>();
  }
  return std::optional<Received>(Received{std::size_t(n), *from});
}

void init() { rtc::init_crypto(); }

}  // namespace transport
