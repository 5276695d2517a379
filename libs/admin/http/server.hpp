#pragma once
// The console's HTTP/1.1 server over plain TCP or TLS 1.3: reads a request
// head, routes it, decides from the route and the session whether its body
// may be read, runs the handler and writes the answer with the security
// headers. Keep-alive, HEAD, 100-continue, time limits on every read.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "admin/http/message.hpp"
#include "admin/http/router.hpp"
#include "async/wake.hpp"

namespace admin::http {

struct ServerOptions {
  std::chrono::milliseconds handshake_timeout{10'000};
  // A new connection's first request head (after the TLS handshake).
  std::chrono::milliseconds first_head_timeout{10'000};
  // Each later read of a request head or body, and each write of an answer.
  std::chrono::milliseconds io_timeout{30'000};
  // A body without a signed-in session is due this long after its head; a
  // signed-in upload keeps io_timeout.
  std::chrono::milliseconds unauthenticated_body_timeout{10'000};
  // Bodies above this are read only for a signed-in session (else 403).
  std::size_t unauthenticated_body_max = 65'536;
  // True when the request's session cookie names a live session.
  std::function<bool(const Headers&)> signed_in;
  std::size_t header_limit = 16 * 1024;
  // Asked before routing; an answer it gives is sent as it is, without the
  // security headers (the download page's rate limit).
  std::function<std::optional<Response>(const Request&)> gate;
  // Open connections per listener, and from one client address. Past the
  // first, the connection that has waited longest for its request (head or
  // body) is closed to make room (else the new one is); past the second, the
  // new one is closed at once. So slow clients can't use up the descriptors
  // of the one thread that serves everything, nor shut others out.
  std::size_t max_connections = 256;
  std::size_t max_per_client = 32;
};

// The open connections of one listener, counted per client address.
class ConnectionCount {
 public:
  ConnectionCount(std::size_t max_total, std::size_t max_per_client)
      : max_total_(max_total), max_per_client_(max_per_client) {}

  // Held while a connection is open.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)), id_(other.id_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // The connection waits for a request, its head or its body (true), or
    // is being answered (false).
    void waiting(bool waiting);
    // How to close the connection when it is chosen to make room; called at
    // once if it already was. Cleared when the ticket goes.
    void on_evict(std::function<void()> close);

   private:
    friend class ConnectionCount;
    Ticket(std::shared_ptr<ConnectionCount> count, std::uint64_t id)
        : count_(std::move(count)), id_(id) {}
    std::shared_ptr<ConnectionCount> count_;
    std::uint64_t id_ = 0;
  };

  // A ticket for a new connection from `client`, or none when over a limit.
  // At the total limit the connection that has waited longest for a request
  // is closed and loses its place instead, when there is one.
  static std::optional<Ticket> admit(const std::shared_ptr<ConnectionCount>& count,
                                     const std::string& client);
  std::size_t open() const;

 private:
  struct Slot {
    std::string client;
    std::uint64_t waiting_since = 0;  // order of the wait's start; 0 while not waiting
    std::function<void()> close;
  };
  // Drops a connection's place and counts; false when it had none left.
  bool release(std::uint64_t id);
  bool release_locked(std::uint64_t id);
  std::function<void()> evict_longest_waiting();
  std::size_t max_total_;
  std::size_t max_per_client_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_wait_ = 1;
  std::map<std::uint64_t, Slot> slots_;
  std::map<std::string, std::size_t, std::less<>> per_client_;
};

// The TLS configuration new connections take when they are accepted; a
// replacement leaves running connections on the one they started with.
class TlsHolder {
 public:
  explicit TlsHolder(std::shared_ptr<boost::asio::ssl::context> context);
  std::shared_ptr<boost::asio::ssl::context> current() const;
  void replace(std::shared_ptr<boost::asio::ssl::context> context);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> context_;
};

// TLS 1.3 only, ALPN "http/1.1" only (a client offering other protocols
// alone is refused; one offering none is served), no client certificates.
void restrict_to_tls13_http11(boost::asio::ssl::context& context);

// Serve until the acceptor is closed or the task is cancelled; each
// connection runs as its own task on the acceptor's executor.
async::Task<void> serve_plain(boost::asio::ip::tcp::acceptor acceptor,
                              std::shared_ptr<const Router> router, ServerOptions options);
async::Task<void> serve_tls(boost::asio::ip::tcp::acceptor acceptor,
                            std::shared_ptr<const Router> router, std::shared_ptr<TlsHolder> tls,
                            ServerOptions options);

}  // namespace admin::http
