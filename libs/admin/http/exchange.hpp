#pragma once
// What the server does with each request, decided without a socket: from a
// request head (and, when its body is read, how that read ended) to the
// answer and what follows it. server.cpp only carries these decisions out:
// it reads a head and hands it to decide (or its failure to
// after_failed_head); a ReadBody is read as it says and its end handed to
// after_body; the Answer is then sent, or the connection closed. Until then
// the request is unanswered, and its connection may be closed to make room.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

#include "admin/http/message.hpp"
#include "admin/http/router.hpp"

namespace admin::http {

struct ServerOptions {
  std::chrono::milliseconds handshake_timeout{10'000};
  // A new connection's first request head (after the TLS handshake).
  std::chrono::milliseconds first_head_timeout{10'000};
  // Each later read of a request head or body, and each write of an answer.
  std::chrono::milliseconds io_timeout{30'000};
  // A body without a signed-in session is due this long after its head; a
  // signed-in upload may take longer, each piece due within io_timeout.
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
  // first, one waiting on its client is closed to make room, taken from the
  // address holding the most (else the new one is; see place_to_free); past
  // the second, the new one is closed at once. So slow clients can't use up
  // the descriptors of the one thread that serves everything, nor shut
  // others out.
  std::size_t max_connections = 256;
  std::size_t max_per_client = 32;
};

// What the parser found in a request head besides its fields.
struct Head {
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// How an answer goes out and what follows it.
struct Delivery {
  unsigned version = 11;
  bool head_only = false;   // to a HEAD request: no body, its length kept
  bool secured = true;      // with the security headers
  bool keep_alive = false;  // else the connection closes after the answer
  bool unread = false;      // a body was left unread: drain before the close
};

// Nothing to answer: the peer closed or went quiet, or the read was cancelled.
struct Close {};

// An answer made without a handler.
struct Reply {
  Response response;
  Delivery delivery;
};

// The route's handler answers, with the body when one was read.
struct Run {
  const Handler* handler = nullptr;
  bool body_too_large = false;  // the handler sees the flag; the body is unread
  Delivery delivery;
};

using Answer = std::variant<Close, Reply, Run>;

// The body is read first; after_body then says what answers.
struct ReadBody {
  const Handler* handler = nullptr;
  std::size_t limit = 0;                // the most that is read
  bool refuse_past_limit = false;       // past it: 403 (no session) rather than too large
  bool send_continue = false;           // "100 Continue" first: the client waits for it
  std::chrono::milliseconds timeout{};  // from the end of the head; signed in: the last piece
  bool signed_in = false;               // sent with a signed-in session
  Delivery delivery;
};

using Decision = std::variant<ReadBody, Answer>;

// How a read of a head or a body failed.
enum class ReadFault {
  quiet,       // closed, timed out or cancelled: nothing to answer
  malformed,   // 400
  over_limit,  // a head over the limit (431) or a body over the read limit
};

// After a head could not be read.
Answer after_failed_head(ReadFault fault);

// After a head was read: its framing, the gate, the route and the body plan,
// in that order. Asks `options.gate` and `options.signed_in` as needed.
Decision decide(const Head& head, const Request& request, const Router& router,
                const ServerOptions& options);

// After the body `read` asked for was read (`fault` none) or not.
Answer after_body(const ReadBody& read, std::optional<ReadFault> fault);

}  // namespace admin::http
