/*
 * Serves the download page on one listener. serve logs the address, builds the routes and the rate
 * limit's gate, then hands both to the TLS or the plain server. The handlers and the gate keep
 * bare pointers to the context, the rate table and the clock, so those must outlive the server.
 */
#include "admin/site/serve.hpp"

#include <fmt/format.h>

#include "admin/site/page.hpp"
#include "admin/style.hpp"
#include "base/log.hpp"

namespace admin::site {

namespace {

// Wraps a finished response as a task. The response is taken by value, so the coroutine owns it
// and needs nothing from the request once the handler has returned.
async::Task<http::Response> ready(http::Response r) { co_return r; }

}  // namespace

std::shared_ptr<http::Router> router(const console::Context& ctx, Logo logo) {
  auto r = std::make_shared<http::Router>();
  const console::Context* c = &ctx;
  r->route("GET", "/", [c](http::Request& req) { return ready(index(*c, req)); });
  r->route("GET", "/style.css", [](http::Request&) { return ready(style()); });
  if (logo) {
    r->route("GET", "/logo.png", [logo](http::Request&) { return ready(logo()); });
  }
  return r;
}

http::ServerOptions options(RateLimit& rate, const base::Clock& clock) {
  http::ServerOptions o;
  RateLimit* table = &rate;
  const base::Clock* now = &clock;
  o.gate = [table, now](const http::Request& req) -> std::optional<http::Response> {
    // A request without a peer address is let through uncounted. Returning nullopt means that
    // routing goes on.
    if (req.peer.empty() || table->admit(req.peer, now->now())) {
      return std::nullopt;
    }
    return too_many_requests();
  };
  return o;
}

async::Task<void> serve(boost::asio::ip::tcp::acceptor listener,
                        std::shared_ptr<http::TlsHolder> tls, const console::Context& ctx,
                        RateLimit& rate, Logo logo) {
  boost::system::error_code ec;
  const auto local = listener.local_endpoint(ec);
  // A failed lookup only puts port 0 into the log line; serving still goes ahead.
  const unsigned port = ec ? 0 : local.port();
  base::log("admin",
            fmt::format("download page on {}://localhost:{}/", tls ? "https" : "http", port));
  auto routes = router(ctx, std::move(logo));
  auto opts = options(rate, *ctx.clock);
  if (tls) {
    co_await http::serve_tls(std::move(listener), routes, std::move(tls), std::move(opts));
  } else {
    co_await http::serve_plain(std::move(listener), routes, std::move(opts));
  }
}

}  // namespace admin::site
