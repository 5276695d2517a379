/*
 * Keeps sign-in sessions in one map under a mutex and ties them to browsers through a cookie.
 * start adds an entry and start_session wraps it in a redirect that sets the cookie; later
 * requests go from cookie to token to entry, and csrf_check also compares the form's token.
 * Callers get copies, so a session handed out stays readable after it leaves the table.
 */
#include "admin/auth/sessions.hpp"

#include <algorithm>

#include "admin/http/cookie.hpp"

namespace admin::auth {

std::expected<SessionRef, Error> Sessions::start(base::Instant now,
                                                 const base::RandomFill& random) {
  std::lock_guard lock(mutex_);
  std::erase_if(table_, [&](const auto& e) { return now - e.second.created >= kSessionLifetime; });
  // Runs after the pruning, so an expired session does not cost a live one its place. At most 63
  // remain, and the new one makes 64.
  while (table_.size() >= kMaxSessions) {
    auto oldest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    });
    table_.erase(oldest);
  }
  auto token = random_token(random);
  if (!token) {
    return std::unexpected(token.error());
  }
  auto csrf = random_token(random);
  if (!csrf) {
    return std::unexpected(csrf.error());
  }
  // Both tokens exist by now, so a failed draw adds no half-made session.
  Session s{*csrf, now};
  table_.insert_or_assign(*token, s);
  return SessionRef{*token, s};
}

std::optional<SessionRef> Sessions::find(std::string_view token, base::Instant now) const {
  std::lock_guard lock(mutex_);
  auto it = table_.find(token);
  // An age of exactly 43200 seconds is already too old, the same bound that start prunes by.
  if (it == table_.end() || now - it->second.created >= kSessionLifetime) {
    return std::nullopt;
  }
  return SessionRef{it->first, it->second};
}

std::optional<SessionRef> Sessions::of_request(const http::Headers& headers,
                                               base::Instant now) const {
  auto token = http::cookie(headers, kSessionCookie);
  if (!token) {
    return std::nullopt;
  }
  return find(*token, now);
}

void Sessions::remove(std::string_view token) {
  std::lock_guard lock(mutex_);
  // An unknown token is ignored, so removing twice does no harm.
  if (auto it = table_.find(token); it != table_.end()) {
    table_.erase(it);
  }
}

void Sessions::clear() {
  std::lock_guard lock(mutex_);
  table_.clear();
}

std::expected<http::Response, Error> start_session(Sessions& sessions, base::Instant now,
                                                   const base::RandomFill& random) {
  auto started = sessions.start(now, random);
  if (!started) {
    return std::unexpected(started.error());
  }
  auto r = http::see_other("/admin/");
  r.set("Set-Cookie", session_cookie(started->token));
  return r;
}

std::string session_cookie(std::string_view token) {
  return std::string(kSessionCookie) + "=" + std::string(token) +
         "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=" +
         std::to_string(kSessionLifetime.count());
}

std::string clearing_cookie() {
  // Name and path must match session_cookie, or the browser would keep the old cookie; the __Host-
  // prefix also requires Secure and Path=/.
  return std::string(kSessionCookie) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0";
}

bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differing bits pile up and stay: 'a' ^ 'b' is 3, and no later byte can clear it.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::optional<SessionRef> csrf_check(const Sessions& sessions, const http::Headers& headers,
                                     const http::Form& form, base::Instant now) {
  auto session = sessions.of_request(headers, now);
  // The session is tested first because the comparison reads it. Its token has 64 characters, so
  // an empty field fails on length.
  if (!session || !same_token(http::field(form, "csrf"), session->session.csrf)) {
    return std::nullopt;
  }
  return session;
}

http::Response forbidden() { return http::plain(403, std::string(kForbidden)); }

}  // namespace admin::auth
