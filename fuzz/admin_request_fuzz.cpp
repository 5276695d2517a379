// Arbitrary bytes as an HTTP request to the console: the head is parsed under
// the server's limits, the server decides on it (framing, route, body plan),
// and its form, query and session cookie are read. Nothing may crash, and a
// route's answer is decided from the head alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "admin/http/cookie.hpp"
#include "admin/http/exchange.hpp"
#include "admin/http/form.hpp"
#include "admin/http/router.hpp"

namespace bhttp = boost::beast::http;

namespace {

// A named coroutine: g++ 12 gives a coroutine lambda nested in a lambda of an
// extern "C" function a clashing assembler name.
async::Task<admin::http::Response> none(admin::http::Request&) {
  co_return admin::http::empty(200);
}

const admin::http::Router& router() {
  static const auto* r = [] {
    auto* made = new admin::http::Router();
    made->route("GET", "/admin/", none).route("POST", "/admin/login", none);
    made->route("POST", "/admin/background", none).body_limit("/admin/background", 10'551'296);
    return made;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(2'097'152);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!parser.is_header_done()) {
    return 0;
  }
  admin::http::Request req;
  const auto& head = parser.get();
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  for (const auto& f : head) {
    req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  req.body = head.body();
  if (req.path().size() + req.query().size() > req.target.size()) {
    std::abort();
  }

  auto length = parser.content_length();
  const admin::http::Head facts{
      .version = head.version(),
      .keep_alive = head.keep_alive(),
      .content_length = length ? std::optional<std::uint64_t>(*length) : std::nullopt,
      .chunked = parser.chunked()};
  (void)admin::http::decide(facts, req, router(), admin::http::ServerOptions{});
  (void)admin::http::read_form(req);
  (void)admin::http::unique_query_value(req.query(), "m");
  (void)admin::http::cookie(req.headers, "__Host-rs_session");
  return 0;
}
