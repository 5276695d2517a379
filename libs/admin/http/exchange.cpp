#include "admin/http/exchange.hpp"

#include "admin/auth/sessions.hpp"
#include "base/text.hpp"

namespace admin::http {

namespace {

// An error answer after which nothing on the connection can be trusted.
Reply refusal(int status) {
  return Reply{empty(status), Delivery{.version = 11, .keep_alive = false, .unread = true}};
}

// The same delivery, but closing with the body left unread.
Delivery closing_unread(Delivery d) {
  d.keep_alive = false;
  d.unread = true;
  return d;
}

bool expects_continue(const Headers& headers) {
  auto expect = find_header(headers, "Expect");
  return expect && base::ascii_lower(*expect) == "100-continue";
}

}  // namespace

Answer after_failed_head(ReadFault fault) {
  switch (fault) {
    case ReadFault::quiet:
      return Close{};
    case ReadFault::malformed:
      return refusal(400);
    case ReadFault::over_limit:
      return refusal(431);
  }
  return Close{};
}

Decision decide(const Head& head, const Request& request, const Router& router,
                const ServerOptions& options) {
  if (auto status = framing_refusal(head.version, request.headers)) {
    // Where the body ends is unknown: nothing after it can be read as a request.
    return refusal(*status);
  }
  const Delivery delivery{.version = head.version,
                          .head_only = request.method == "HEAD",
                          .keep_alive = head.keep_alive};
  if (auto gated = options.gate ? options.gate(request) : std::nullopt) {
    // Sent bare; a body, if any, is left unread.
    const bool has_body = head.chunked || head.content_length.value_or(0) > 0;
    Delivery bare = has_body ? closing_unread(delivery) : delivery;
    bare.secured = false;
    return Reply{std::move(*gated), bare};
  }
  const auto match = router.match(request.method, request.path());
  const bool signed_in = options.signed_in && options.signed_in(request.headers);
  const auto plan = plan_body(head.content_length, head.chunked, match.body_limit, signed_in,
                              options.unauthenticated_body_max);
  if (plan == BodyPlan::refuse) {
    return Reply{auth::forbidden(), closing_unread(delivery)};
  }
  if (match.outcome != Router::Outcome::found) {
    auto r =
        match.outcome == Router::Outcome::not_found ? not_found() : method_not_allowed(match.allow);
    return Reply{std::move(r), plan == BodyPlan::none ? delivery : closing_unread(delivery)};
  }
  if (plan == BodyPlan::none) {
    return Run{match.handler, false, delivery};
  }
  if (plan == BodyPlan::too_large) {
    return Run{match.handler, true, closing_unread(delivery)};
  }
  const auto limit = read_limit(match.body_limit, signed_in, options.unauthenticated_body_max);
  // Only for a body that is read: a client waiting for "100 Continue" never
  // sends a refused one.
  return ReadBody{.handler = match.handler,
                  .limit = limit,
                  .refuse_past_limit = limit < match.body_limit,
                  .send_continue = expects_continue(request.headers),
                  .timeout = signed_in ? options.io_timeout : options.unauthenticated_body_timeout,
                  .signed_in = signed_in,
                  .delivery = delivery};
}

Answer after_body(const ReadBody& read, std::optional<ReadFault> fault) {
  if (!fault) {
    return Run{read.handler, false, read.delivery};
  }
  switch (*fault) {
    case ReadFault::quiet:
      return Close{};
    case ReadFault::malformed:
      return refusal(400);  // a malformed chunk
    case ReadFault::over_limit:
      // A chunked body without a session past its maximum is refused as a
      // long Content-Length would have been.
      if (read.refuse_past_limit) {
        return Reply{auth::forbidden(), closing_unread(read.delivery)};
      }
      return Run{read.handler, true, closing_unread(read.delivery)};
  }
  return Close{};
}

}  // namespace admin::http
