#pragma once
// The console's HTTP/1.1 server over plain TCP or TLS 1.3: reads each
// request head, carries out what exchange.hpp decides for it (read the body,
// run the handler, answer with or without the security headers, close), and
// bounds the open connections, fairly between client addresses. Keep-alive,
// HEAD, 100-continue, time limits on every read and write; the next request
// is read only once the last answer has left the send buffer.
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
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "admin/http/exchange.hpp"
#include "admin/http/message.hpp"
#include "admin/http/router.hpp"
#include "async/wake.hpp"

namespace admin::http {

// Where a connection stands, as the choice of one to close at the cap sees it.
enum class Phase {
  handshake,       // the TLS handshake
  head,            // waiting for a request head
  body,            // reading a body sent without a signed-in session
  signed_in_body,  // reading a signed-in session's body
  answering,       // the server's turn: the request is being answered
  sending,         // the answer goes out, or waits to leave the send buffer
  closing,         // close_notify, or the drain after an unread body
};

// Whether a connection may be closed to make room: one waiting on its client
// at once, a signed-in body only when nothing else can be, one the server is
// answering never.
enum class Closable { yes, last, never };
Closable closable(Phase phase);

// One open connection, as the choice sees it.
struct Place {
  std::string_view client;
  Phase phase = Phase::head;
  // Order (not time) of the start of its current wait on the client: its
  // accept, or the end of the server's last turn.
  std::uint64_t waiting_since = 0;
};

// Which place makes room for a new connection at the cap, if any: the address
// holding the most places gives one up, its connection that has waited
// longest on its client (between addresses holding as many, the longest wait
// goes). Signed-in bodies are looked at the same way, but only when no other
// place can be freed. So no address can push out others by holding many.
std::optional<std::size_t> place_to_free(std::span<const Place> places);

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

    // Where the connection stands now. Leaving `answering` starts a new wait
    // on the client; other changes keep the wait's start.
    void phase(Phase phase);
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

  // A ticket for a new connection from `client`, starting in `phase`, or none
  // when over a limit. At the total limit the place that place_to_free
  // chooses is taken from its connection, which is closed, when there is one.
  static std::optional<Ticket> admit(const std::shared_ptr<ConnectionCount>& count,
                                     const std::string& client, Phase phase);
  std::size_t open() const;

 private:
  struct Slot {
    std::string client;
    Phase phase = Phase::head;
    std::uint64_t waiting_since = 0;
    std::function<void()> close;
  };
  // Drops a connection's place and counts; false when it had none left.
  bool release(std::uint64_t id);
  bool release_locked(std::uint64_t id);
  std::function<void()> evict_locked();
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
