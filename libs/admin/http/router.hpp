#pragma once
// The console's route table: exact paths, methods, per-path body limits, and
// the 404/405 decisions, separate from running the handlers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/http/message.hpp"
#include "async/wake.hpp"

namespace admin::http {

inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

using Handler = std::function<async::Task<Response>(Request&)>;

class Router {
 public:
  // Paths match exactly: "/admin" and "/admin/" are different routes. A GET
  // route also answers HEAD.
  Router& route(std::string method, std::string path, Handler handler);
  // The body limit of every method on `path` (default kDefaultBodyLimit).
  Router& body_limit(std::string path, std::size_t limit);

  enum class Outcome { found, not_found, method_not_allowed };
  struct Match {
    Outcome outcome = Outcome::not_found;
    const Handler* handler = nullptr;  // set when found
    std::string allow;                 // the Allow value of a 405
    std::size_t body_limit = kDefaultBodyLimit;
  };

  // Decided from the method and the path alone, before any body is read.
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, std::size_t>> limits_;
};

// What to do with a request's body, decided from its head alone.
enum class BodyPlan {
  none,       // no body
  read,       // read it, at most read_limit bytes (a chunked body may pass it)
  too_large,  // over the route's limit: not read; the handler sees the flag
  refuse,     // over the unauthenticated maximum without a session: 403 unread
};
BodyPlan plan_body(std::optional<std::uint64_t> content_length, bool chunked,
                   std::size_t route_limit, bool signed_in, std::size_t unauthenticated_max);

// The most of a body that is read: the route's limit, and without a session
// no more than the unauthenticated maximum. A chunked body past it is
// refused as a long Content-Length would have been, or flagged too large.
std::size_t read_limit(std::size_t route_limit, bool signed_in, std::size_t unauthenticated_max);

// The 404 and 405 answers (empty bodies; the 405 carries Allow).
Response not_found();
Response method_not_allowed(std::string allow);

// Sets the console's four security headers, replacing any the handler set.
void security_headers(Response& response);

}  // namespace admin::http
