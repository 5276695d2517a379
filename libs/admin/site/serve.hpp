#pragma once
// Serving the download page on one listener: its three routes behind the
// rate limit, over plain HTTP or the console's swappable TLS configuration.
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "admin/console/context.hpp"
#include "admin/http/router.hpp"
#include "admin/http/server.hpp"
#include "admin/site/rate.hpp"

namespace admin::site {

using Logo = std::function<http::Response()>;

// "/" (the page), "/style.css" and, when `logo` is given, "/logo.png".
// `ctx` must outlive the router.
std::shared_ptr<http::Router> router(const console::Context& ctx, Logo logo);

// The rate limit as the server's gate: the peer's address is counted before
// routing, and a refusal goes out without the security headers.
http::ServerOptions options(RateLimit& rate, const base::Clock& clock);

// Prints "admin: download page on {http|https}://localhost:{port}/" and
// serves until the listener closes; `tls` null means plain HTTP. `ctx` and
// `rate` must outlive the task.
async::Task<void> serve(boost::asio::ip::tcp::acceptor listener,
                        std::shared_ptr<http::TlsHolder> tls, const console::Context& ctx,
                        RateLimit& rate, Logo logo);

}  // namespace admin::site
