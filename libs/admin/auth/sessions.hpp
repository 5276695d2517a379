#pragma once
// Sign-in sessions: the table of signed-in browsers, their cookie, and the
// CSRF check that every changing form of a signed-in administrator passes.
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "admin/auth/password.hpp"
#include "admin/http/form.hpp"
#include "admin/http/message.hpp"
#include "base/clock.hpp"
#include "base/system.hpp"

namespace admin::testing {
struct Peek;  // admin/testing/peek.hpp: what tests read of private state
}  // namespace admin::testing

namespace admin::auth {

inline constexpr std::chrono::seconds kSessionLifetime{43200};
inline constexpr std::size_t kMaxSessions = 64;
inline constexpr std::string_view kSessionCookie = "__Host-rs_session";
inline constexpr std::string_view kForbidden = "Forbidden. Reload the admin page and try again.";

struct Session {
  std::string csrf;
  base::Instant created;
};

struct SessionRef {
  std::string token;
  Session session;
};

// The table, behind its own lock; a session is never extended by use.
class Sessions {
 public:
  // Prunes sessions 12 hours old or older, evicts the oldest while 64 remain,
  // then draws the token and the CSRF token.
  std::expected<SessionRef, Error> start(base::Instant now, const base::RandomFill& random);
  // The live session of a token; an aged one is refused but stays until the
  // next start prunes it.
  std::optional<SessionRef> find(std::string_view token, base::Instant now) const;
  // The live session named by the request's session cookie.
  std::optional<SessionRef> of_request(const http::Headers& headers, base::Instant now) const;
  void remove(std::string_view token);
  void clear();

 private:
  friend struct testing::Peek;
  mutable std::mutex mutex_;
  std::map<std::string, Session, std::less<>> table_;
};

// Starts a session and answers 303 to "/admin/" with its cookie; callers may
// replace the Location. An entropy failure abandons the request.
std::expected<http::Response, Error> start_session(Sessions& sessions, base::Instant now,
                                                   const base::RandomFill& random);

// "__Host-rs_session=<token>; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=43200"
std::string session_cookie(std::string_view token);
// The cookie that makes the browser drop it (Max-Age=0).
std::string clearing_cookie();

// Equal length and every byte equal, compared without stopping early.
bool same_token(std::string_view a, std::string_view b);

// The request's session when the form's "csrf" field is its token; none
// means the handler answers forbidden() and does nothing else.
std::optional<SessionRef> csrf_check(const Sessions& sessions, const http::Headers& headers,
                                     const http::Form& form, base::Instant now);

// 403 with the plain text kForbidden.
http::Response forbidden();

}  // namespace admin::auth
