/*
 * Checks the HTTP layer without a socket: routing, response headers, forms and queries, cookies,
 * address text and the framing of request heads. Most tests walk a table of cases, with
 * SCOPED_TRACE naming the row that failed. The router tests share one route table, in which each
 * handler answers a different status, so running the matched handler shows which route was chosen.
 * Requests and header lists are built by hand and passed straight to the functions.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "admin/http/cookie.hpp"
#include "admin/http/form.hpp"
#include "admin/http/router.hpp"

namespace admin::http {
namespace {

// The coroutine reads `status` through the lambda that made it, not from a copy in its own frame,
// so the handler must outlive the task.
Handler answer(int status) {
  return [status](Request&) -> async::Task<Response> { co_return empty(status); };
}

int run(const Handler& h) {
  // Runs the handler to its end on this thread. io.run() has to come before fut.get(), which would
  // otherwise wait forever for work nobody runs. `req` is passed by reference and stays alive
  // because the task has finished before this function returns. An exception in the handler is
  // rethrown by get().
  boost::asio::io_context io;
  Request req;
  auto fut = boost::asio::co_spawn(io, h(req), boost::asio::use_future);
  io.run();
  return fut.get().status;
}

Router console_like() {
  Router r;
  // Each status appears once, so a mix-up between paths or between GET and POST on the same path
  // shows in the result. "/admin/setup" has no GET route, which the method_not_allowed cases rely
  // on.
  r.route("GET", "/", answer(303))
      .route("GET", "/admin/", answer(200))
      .route("POST", "/admin/setup", answer(201))
      .route("GET", "/admin/background", answer(202))
      .route("POST", "/admin/background", answer(203))
      .body_limit("/admin/background", 10'551'296);
  return r;
}

TEST(Router, MatchesExactPathsAndAnswersHeadWithTheGetRoute) {
  struct Case {
    std::string method, path;
    Router::Outcome outcome;
    int status;  // of the chosen handler
    std::string allow;
  };
  // A trailing slash makes a different path: "/admin/" is found, "/admin" is not. A known path
  // with the wrong method lists its methods in `allow`, where a GET route also brings HEAD; HEAD
  // on the POST-only path is refused. Status 0 marks rows without a handler and is not compared.
  const std::vector<Case> cases = {
      {"GET", "/admin/", Router::Outcome::found, 200, ""},
      {"HEAD", "/admin/", Router::Outcome::found, 200, ""},
      {"GET", "/admin", Router::Outcome::not_found, 0, ""},
      {"GET", "/admin/setup/", Router::Outcome::not_found, 0, ""},
      {"POST", "/admin/", Router::Outcome::method_not_allowed, 0, "GET,HEAD"},
      {"GET", "/admin/setup", Router::Outcome::method_not_allowed, 0, "POST"},
      {"HEAD", "/admin/setup", Router::Outcome::method_not_allowed, 0, "POST"},
      {"POST", "/admin/background", Router::Outcome::found, 203, ""},
      {"PUT", "/admin/background", Router::Outcome::method_not_allowed, 0, "GET,HEAD,POST"},
  };
  auto router = console_like();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.outcome, c.outcome);
    EXPECT_EQ(m.allow, c.allow);
    if (c.outcome == Router::Outcome::found) {
      // ASSERT rather than EXPECT, so that a null handler ends the test before the next line
      // dereferences it.
      ASSERT_NE(m.handler, nullptr);
      EXPECT_EQ(run(*m.handler), c.status);
    }
  }
}

TEST(Router, BodyLimitIsSetPerPathForEveryMethod) {
  auto router = console_like();
  EXPECT_EQ(router.match("GET", "/admin/background").body_limit, 10'551'296u);
  EXPECT_EQ(router.match("POST", "/admin/background").body_limit, 10'551'296u);
  EXPECT_EQ(router.match("POST", "/admin/setup").body_limit, kDefaultBodyLimit);
  // An unmatched path still reports the default limit, so a caller can read body_limit whatever
  // the outcome.
  EXPECT_EQ(router.match("POST", "/nowhere").body_limit, kDefaultBodyLimit);
  EXPECT_EQ(method_not_allowed("POST").headers, (Headers{{"Allow", "POST"}}));
}

TEST(SecurityHeaders, ReplaceWhatTheHandlerSetAndAppearOnce) {
  Response r = see_other("/admin/");
  // Two spellings are added directly to the list, since Response::set would remove the first when
  // adding the second. Both have to go, whatever their case.
  r.headers.push_back({"cache-control", "max-age=60"});
  r.headers.push_back({"Cache-Control", "public"});
  security_headers(r);
  EXPECT_EQ(count_headers(r.headers, "Cache-Control"), 1u);
  EXPECT_EQ(find_header(r.headers, "cache-control"), "no-store");
  EXPECT_EQ(find_header(r.headers, "Content-Security-Policy"),
            "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
            "frame-ancestors 'none'; base-uri 'none'");
  EXPECT_EQ(find_header(r.headers, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(find_header(r.headers, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(find_header(r.headers, "Location"), "/admin/");
  // The two Cache-Control headers become one; with the three other security headers and the
  // untouched Location that makes five, so a duplicate or a stray header fails here.
  EXPECT_EQ(r.headers.size(), 5u);
}

TEST(Form, DecodesAndKeepsTheLastValueOfARepeatedField) {
  struct Case {
    std::string body, name, value;
  };
  // The rows cover the order of the steps: names are decoded too ("%70assword" is "password"), and
  // escaped separators are decoded only after the cut. In "%zz%4" the first escape has no hex
  // digits and the second ends too early, so both stay. In the expected bytes a \x escape takes in
  // every hex digit that follows, so mind the next letter when adding a row.
  const std::vector<Case> cases = {
      {"password=a+b%20c&confirm=x", "password", "a b c"},
      {"a=1&a=2&a=3", "a", "3"},
      {"csrf=", "csrf", ""},
      {"flag", "flag", ""},
      {"x=%zz%4", "x", "%zz%4"},  // broken escapes stay as they are
      {"x=%C3%A9t%C3%A9", "x", "\xC3\xA9t\xC3\xA9"},
      {"x=%FFok", "x", "\xEF\xBF\xBDok"},  // invalid UTF-8 becomes U+FFFD
      {"%70assword=p&&", "password", "p"},
      {"x=a%3Db%26c", "x", "a=b&c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(field(parse_form(c.body), c.name), c.value);
  }
  EXPECT_EQ(field(parse_form("a=1"), "missing"), "");
}

TEST(Form, IsReadOnlyFromAUrlEncodedBody) {
  Request req;
  req.body = "a=1";
  // No Content-Type at all is refused like a wrong one, although the body would parse.
  EXPECT_EQ(refusal(read_form(req).error()).status, 415);
  // Header name and media type match in any case, and the charset parameter is ignored.
  req.headers = {{"content-type", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"}};
  ASSERT_TRUE(read_form(req).has_value());
  EXPECT_EQ(field(*read_form(req), "a"), "1");
  req.headers = {{"Content-Type", "multipart/form-data; boundary=x"}};
  EXPECT_FALSE(read_form(req).has_value());
  // A body left unread over its limit is not an empty form.
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body.clear();
  // The type is valid here, so only the flag can cause the refusal; without it the empty body
  // would parse as an empty form.
  req.body_too_large = true;
  auto refused = refusal(read_form(req).error());
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(Query, RefusesARepeatedKeyAndIgnoresOthers) {
  // Only the key asked for must be unique: the repeated "x" does no harm. An absent key is a
  // success holding nullopt, not an error, while "m=a&m=a" is refused though both values agree.
  EXPECT_EQ(unique_query_value("m=pw&x=1&x=2", "m").value(), "pw");
  EXPECT_EQ(unique_query_value("", "m").value(), std::nullopt);
  EXPECT_EQ(refusal(unique_query_value("m=a&m=a", "m").error()).status, 400);
  Request req{.target = "/admin/?m=welcome"};
  EXPECT_EQ(req.path(), "/admin/");
  EXPECT_EQ(req.query(), "m=welcome");
}

TEST(Cookie, FindsTheFirstCookieOfTheName) {
  const std::string name = "__Host-rs_session";
  struct Case {
    std::string what;
    Headers headers;
    std::optional<std::string> value;
  };
  // Blanks around a pair are dropped, but a blank before "=" makes another name. The value runs
  // from the first "=" to the end of the pair, so "a=b=" stays whole. The first match wins even
  // when it is empty. A header with a byte above 126 is passed over as a whole, and the search
  // goes on in the next one.
  const std::vector<Case> cases = {
      {"between two others", {{"Cookie", "a=1; __Host-rs_session=tok; b=2"}}, "tok"},
      {"spaces around the pair", {{"Cookie", "a=1;  __Host-rs_session=tok  ;b=2"}}, "tok"},
      {"spaces around the =", {{"Cookie", "__Host-rs_session = tok"}}, std::nullopt},
      {"value holding =", {{"Cookie", "__Host-rs_session=a=b="}}, "a=b="},
      {"first header wins",
       {{"Cookie", "__Host-rs_session=one"}, {"cookie", "__Host-rs_session=two"}},
       "one"},
      {"first piece wins", {{"Cookie", "__Host-rs_session=; __Host-rs_session=two"}}, ""},
      {"byte above 126 skips the header",
       {{"Cookie", "__Host-rs_session=x\x80"}, {"Cookie", "__Host-rs_session=ok"}},
       "ok"},
      {"tab is allowed", {{"Cookie", "a=1;\t__Host-rs_session=t"}}, "t"},
      {"case matters", {{"Cookie", "__host-rs_session=t"}}, std::nullopt},
      {"other headers ignored", {{"Set-Cookie", "__Host-rs_session=t"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cookie(c.headers, name), c.value);
  }
}

TEST(CanonicalIp, WritesMappedIpv4AsIpv4) {
  // The mapped form starts with ten zero bytes and two 0xff bytes; the last four are written as
  // IPv4. Plain IPv4 does not parse as IPv6 and comes back unchanged, and "fe80:0:0::1" shows that
  // IPv6 text is rewritten in its short form.
  EXPECT_EQ(canonical_ip("::ffff:192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(canonical_ip("192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(canonical_ip("fe80:0:0::1"), "fe80::1");
  EXPECT_EQ(canonical_ip("::1"), "::1");
}

TEST(AddressKey, GroupsIpv6ByItsSlash64) {
  // The first four groups, 64 bits, are kept and the rest cleared, so addresses differing only in
  // the lower half share a key. Mapped and plain IPv4 give the same key too.
  EXPECT_EQ(address_key("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::");
  EXPECT_EQ(address_key("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(address_key("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(address_key("not an address"), "not an address");
}

TEST(Framing, RefusesWhatRfc9112Refuses) {
  struct Case {
    const char* name;
    unsigned version;
    Headers headers;
    std::optional<int> status;
  };
  const Header host{"Host", "x"};
  // A status of nullopt means the head is accepted. Rows without `host` test the Host value
  // itself: "::1" is cut at its first colon and leaves an empty name, and "x:99999999" fails at
  // the fifth digit, when 99999 passes 65535. Codings are collected over all Transfer-Encoding
  // lines, so "gzip" and "chunked" on two lines give 501 just like "gzip, chunked", while
  // "chunked, gzip" gives 400 because chunked is not last.
  const std::vector<Case> cases = {
      {"plain", 11, {host}, std::nullopt},
      {"chunked", 11, {host, {"Transfer-Encoding", "Chunked"}}, std::nullopt},
      {"no host", 11, {}, 400},
      {"two hosts", 11, {host, {"host", "y"}}, 400},
      {"no host on 1.0", 10, {}, std::nullopt},
      {"two hosts on 1.0", 10, {host, host}, 400},
      {"two hosts merged", 11, {{"Host", "a, b"}}, 400},
      {"two hosts merged tight", 11, {{"Host", "a,b"}}, 400},
      {"a space inside", 11, {{"Host", "a b"}}, 400},
      {"empty host", 11, {{"Host", ""}}, 400},
      {"empty host on 1.0", 10, {{"Host", ""}}, 400},
      {"host and port", 11, {{"Host", "Room-12:8080"}}, std::nullopt},
      {"IPv6 literal", 11, {{"Host", "[::1]:80"}}, std::nullopt},
      {"console by name", 11, {{"Host", "localhost:47801"}}, std::nullopt},
      {"console by IPv4", 11, {{"Host", "127.0.0.1:47801"}}, std::nullopt},
      {"console by IPv6", 11, {{"Host", "[::1]:47801"}}, std::nullopt},
      {"IPv6 without port", 11, {{"Host", "[fe80::a:b]"}}, std::nullopt},
      {"mapped IPv4 in brackets", 11, {{"Host", "[::ffff:192.0.2.1]:443"}}, std::nullopt},
      {"DNS name", 11, {{"Host", "room12.example.org"}}, std::nullopt},
      {"name with _ and ~", 11, {{"Host", "my_room~1.local."}}, std::nullopt},
      {"highest port", 11, {{"Host", "x:65535"}}, std::nullopt},
      {"port with leading zero", 11, {{"Host", "x:080"}}, std::nullopt},
      {"path and query", 11, {{"Host", "evil.example/x?y"}}, 400},
      {"user", 11, {{"Host", "a@b"}}, 400},
      {"fragment", 11, {{"Host", "a#b"}}, 400},
      {"port too big", 11, {{"Host", "x:99999999"}}, 400},
      {"port 65536", 11, {{"Host", "x:65536"}}, 400},
      {"port 0", 11, {{"Host", "x:0"}}, 400},
      {"empty port", 11, {{"Host", "x:"}}, 400},
      {"signed port", 11, {{"Host", "x:+80"}}, 400},
      {"two ports", 11, {{"Host", "x:80:81"}}, 400},
      {"port without host", 11, {{"Host", ":80"}}, 400},
      {"bare IPv6", 11, {{"Host", "::1"}}, 400},
      {"IPv6 not an address", 11, {{"Host", "[::g]:80"}}, 400},
      {"IPv6 zone", 11, {{"Host", "[fe80::1%25eth0]"}}, 400},
      {"IPv6 unclosed", 11, {{"Host", "[::1:80"}}, 400},
      {"IPv6 then junk", 11, {{"Host", "[::1]x"}}, 400},
      {"IPv4 in brackets", 11, {{"Host", "[127.0.0.1]"}}, 400},
      {"percent escape", 11, {{"Host", "ro%6Fm"}}, 400},
      {"not ASCII", 11, {{"Host", "r\xC3\xA4um"}}, 400},
      {"bad host on 1.0", 10, {{"Host", "a@b"}}, 400},
      {"chunked, gzip", 11, {host, {"Transfer-Encoding", "chunked, gzip"}}, 400},
      {"xchunked", 11, {host, {"Transfer-Encoding", "xchunked"}}, 400},
      {"identity", 11, {host, {"Transfer-Encoding", "identity"}, {"Content-Length", "3"}}, 400},
      {"chunked and length",
       11,
       {host, {"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
       400},
      {"gzip, chunked", 11, {host, {"Transfer-Encoding", "gzip, chunked"}}, 501},
      {"split over two",
       11,
       {host, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       501},
      {"empty", 11, {host, {"Transfer-Encoding", " , "}}, 400},
      {"chunked on 1.0", 10, {host, {"Transfer-Encoding", "chunked"}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(framing_refusal(c.version, c.headers), c.status);
  }
}

}  // namespace
}  // namespace admin::http
