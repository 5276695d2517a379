#pragma once
// The console's plain HTTP request and response, free of any socket library,
// so that routing, handlers and pages compile fast and tests call them directly.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace admin::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// In arrival order; a name may repeat (several Cookie headers, for example).
using Headers = std::vector<Header>;

// The value of the first header of that name (ASCII case ignored).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Number of headers of that name.
std::size_t count_headers(const Headers& headers, std::string_view name);

// Whether a request head's framing can be trusted (RFC 9112): none when it
// can, else the status to answer before closing the connection. Exactly one
// Host on HTTP/1.1 (at most one before), holding a host name, IPv4 address or
// bracketed IPv6 address with an optional port from 1 to 65535; Transfer-
// Encoding only on HTTP/1.1, only as "chunked" alone and never beside
// Content-Length: 501 when another coding comes before a final "chunked", 400
// for the rest. `version` is 10 or 11.
std::optional<int> framing_refusal(unsigned version, const Headers& headers);

struct Request {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string target;  // path and query, as sent
  Headers headers;
  std::string body;
  // The body was over the route's limit and was not read; handlers with their
  // own answer to that (the multipart uploads) look here.
  bool body_too_large = false;
  // The client's canonical address as text (see canonical_ip).
  std::string peer;

  std::string_view path() const;
  std::string_view query() const;  // after "?", empty when none
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every header of that name with one holding `value`.
  void set(std::string_view name, std::string value);
};

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";

Response plain(int status, std::string body);
Response html(int status, std::string body);
// 303 See Other to `location`, with an empty body.
Response see_other(std::string location);
Response empty(int status);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) written as plain IPv4; any
// other address in its usual text form. Text that is not an address is kept.
std::string canonical_ip(std::string_view address);

// The key per-address limits count by (base::address_group as text: IPv6 by
// its /64). Text that is not an address is its own key.
std::string address_key(std::string_view address);

}  // namespace admin::http
