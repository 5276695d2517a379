/*
 * Decides from a request's method, path and declared length which handler answers and how much
 * body may be read. Routes and limits are registered first; match then looks both up, and its
 * body_limit is the route limit that plan_body and read_limit weigh against the session.
 */
#include "admin/http/router.hpp"

#include <algorithm>

namespace admin::http {

Router& Router::route(std::string method, std::string path, Handler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
  return *this;
}

Router& Router::body_limit(std::string path, std::size_t limit) {
  limits_.emplace_back(std::move(path), limit);
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  for (const auto& [p, limit] : limits_) {
    // No break, so the last limit registered for a path wins.
    if (p == path) {
      m.body_limit = limit;
    }
  }
  std::vector<std::string_view> allowed;
  auto allow = [&](std::string_view a) {
    if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) {
      allowed.push_back(a);
    }
  };
  for (const auto& r : routes_) {
    if (r.path != path) {
      continue;
    }
    bool get = r.method == "GET";
    // The first matching route wins; later ones only add to the allowed methods.
    if (m.handler == nullptr && (r.method == method || (get && method == "HEAD"))) {
      // Points into routes_, so adding a route afterwards may leave it dangling.
      m.handler = &r.handler;
    }
    allow(r.method);
    if (get) {
      allow("HEAD");
    }
  }
  if (m.handler != nullptr) {
    m.outcome = Outcome::found;
  } else if (!allowed.empty()) {
    // With GET and POST routes, a DELETE gets "GET,HEAD,POST".
    m.outcome = Outcome::method_not_allowed;
    for (auto a : allowed) {
      m.allow += m.allow.empty() ? "" : ",";
      m.allow += a;
    }
  }
  return m;
}

BodyPlan plan_body(std::optional<std::uint64_t> content_length, bool chunked,
                   std::size_t route_limit, bool signed_in, std::size_t unauthenticated_max) {
  if (!chunked && content_length.value_or(0) == 0) {
    return BodyPlan::none;
  }
  // A chunked body has no length to vouch for it: it is read up to read_limit.
  if (!chunked && *content_length > unauthenticated_max && !signed_in) {
    return BodyPlan::refuse;
  }
  // The session check comes first, so without a session a length over both limits is refused, not
  // flagged. An absent length has already returned none.
  if (!chunked && *content_length > route_limit) {
    return BodyPlan::too_large;
  }
  return BodyPlan::read;
}

std::size_t read_limit(std::size_t route_limit, bool signed_in, std::size_t unauthenticated_max) {
  return signed_in ? route_limit : std::min(route_limit, unauthenticated_max);
}

Response not_found() { return empty(404); }

Response method_not_allowed(std::string allow) {
  Response r = empty(405);
  r.set("Allow", std::move(allow));
  return r;
}

void security_headers(Response& response) {
  // default-src 'none' also blocks scripts, so a page needing one requires a change here.
  response.set("Content-Security-Policy",
               "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
               "frame-ancestors 'none'; base-uri 'none'");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Cache-Control", "no-store");
}

}  // namespace admin::http
