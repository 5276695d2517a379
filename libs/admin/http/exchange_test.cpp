// What the server does with a request, decided from its head and, for a
// body it reads, from how the read ended.
#include "admin/http/exchange.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace admin::http {
namespace {

async::Task<Response> page(Request&) { co_return empty(200); }

// The body limit of 100,000 lies above the default 65,536 allowed without a session, so the tables
// can tell the two limits apart.
Router test_router() {
  Router r;
  r.route("GET", "/admin/", page).route("POST", "/echo", page).body_limit("/echo", 100'000);
  return r;
}

// Only departures from an ordinary answer are spelled out, apart from keep or close, which comes
// first. The word order is fixed, and the expected strings below depend on it: "close unread
// bare", for example.
std::string text(const Delivery& d) {
  std::string out = d.keep_alive ? "keep" : "close";
  out += d.unread ? " unread" : "";
  out += d.head_only ? " head" : "";
  out += d.secured ? "" : " bare";
  out += d.version == 11 ? "" : " 1.0";
  return out;
}

// One line per decision, so a table can say what each request gets.
struct Describe {
  std::string operator()(const Close&) const { return "close"; }
  std::string operator()(const Reply& r) const {
    return fmt::format("reply {} {}", r.response.status, text(r.delivery));
  }
  std::string operator()(const Run& r) const {
    return fmt::format("run{} {}", r.body_too_large ? " too large" : "", text(r.delivery));
  }
  std::string operator()(const ReadBody& r) const {
    return fmt::format("read {}{}{} {}ms {}", r.limit, r.refuse_past_limit ? " or 403" : "",
                       r.send_continue ? " after 100" : "", r.timeout.count(), text(r.delivery));
  }
  // A decision is either a body read or an answer, and the answer is itself a variant. Visiting
  // the decision therefore lands here for an answer, and this second visit reaches the overload
  // for its actual type.
  std::string operator()(const Answer& a) const { return std::visit(*this, a); }
};

Head length(std::uint64_t n) { return Head{.content_length = n}; }

// Each row gives a request head and the one-line description of what should be decided. Where
// several rules could apply, the row also pins their order: a 70,000-byte body without a session
// gets 403 even where no route exists, because the body plan is checked before the route's
// outcome.
TEST(Decide, ReadsRunsOrRefusesFromTheHeadAlone) {
  struct Case {
    const char* name;
    std::string method, target;
    Head head;
    Headers extra;
    bool signed_in;
    std::string want;
  };
  const Head none;
  const Head chunked{.chunked = true};
  const Head closing{.keep_alive = false};
  const Head old{.version = 10, .keep_alive = false};
  // The mixed case is deliberate input: the value is lowercased before it is compared, so this
  // still counts as waiting for "100 Continue".
  const Header expect{"Expect", "100-Continue"};
  // For a body sent to /echo without a session, "read 65536 or 403 10000ms keep" means the smaller
  // limit applies, going past it is refused, and the shorter timeout holds. With a session the
  // same request reads up to 100,000 bytes with 30,000 ms, and passing the limit is no longer a
  // 403. A length of 100,001 is over the route's own limit, so the handler runs with the too-large
  // flag and the body is left unread.
  const std::vector<Case> cases = {
      {"a page", "GET", "/admin/", none, {}, false, "run keep"},
      {"a HEAD", "HEAD", "/admin/", none, {}, false, "run keep head"},
      {"Connection: close", "GET", "/admin/", closing, {}, false, "run close"},
      {"HTTP/1.0", "GET", "/admin/", old, {}, false, "run close 1.0"},
      {"no route", "GET", "/nope", none, {}, false, "reply 404 keep"},
      {"HEAD of no route", "HEAD", "/nope", none, {}, false, "reply 404 keep head"},
      {"wrong method", "POST", "/admin/", length(0), {}, false, "reply 405 keep"},
      {"no route, a body", "POST", "/nope", length(10), {}, false, "reply 404 close unread"},
      {"a small body", "POST", "/echo", length(100), {}, false, "read 65536 or 403 10000ms keep"},
      {"waiting for 100",
       "POST",
       "/echo",
       length(100),
       {expect},
       false,
       "read 65536 or 403 after 100 10000ms keep"},
      {"signed in", "POST", "/echo", length(100), {}, true, "read 100000 30000ms keep"},
      {"large without a session",
       "POST",
       "/echo",
       length(70'000),
       {expect},
       false,
       "reply 403 close unread"},
      {"large without a session, no route",
       "POST",
       "/nope",
       length(70'000),
       {},
       false,
       "reply 403 close unread"},
      {"large, signed in",
       "POST",
       "/echo",
       length(70'000),
       {expect},
       true,
       "read 100000 after 100 30000ms keep"},
      {"over the route's limit",
       "POST",
       "/echo",
       length(100'001),
       {expect},
       true,
       "run too large close unread"},
      {"chunked", "POST", "/echo", chunked, {}, false, "read 65536 or 403 10000ms keep"},
      {"chunked, signed in", "POST", "/echo", chunked, {}, true, "read 100000 30000ms keep"},
      {"two Hosts", "GET", "/admin/", none, {{"Host", "y"}}, false, "reply 400 close unread"},
      {"chunked beside a length",
       "POST",
       "/echo",
       chunked,
       {{"Content-Length", "3"}},
       false,
       "reply 400 close unread"},
  };
  const auto router = test_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request starts with one Host header, so the row that adds another ends up with two and
    // is refused for its framing.
    Request req{.method = c.method, .target = c.target, .headers = {{"Host", "x"}}};
    req.headers.insert(req.headers.end(), c.extra.begin(), c.extra.end());
    // The framing check reads the request's headers while the body plan reads the parsed head, so
    // a chunked row has to say so in both places.
    if (c.head.chunked) {
      req.headers.push_back({"Transfer-Encoding", "chunked"});
    }
    ServerOptions options;
    // The callback ignores the headers and answers from the row, which keeps real session cookies
    // out of the test.
    options.signed_in = [&c](const Headers&) { return c.signed_in; };
    EXPECT_EQ(std::visit(Describe{}, decide(c.head, req, router, options)), c.want);
  }
}

// The gate comes after the framing check and before routing. Its answer goes out without the
// security headers, shown as "bare", and the connection stays open only if the request had no
// body.
TEST(Decide, AGateAnswersBareAfterTheFramingCheck) {
  ServerOptions options;
  // Counts the calls to the gate, so the test can show when it was not consulted at all.
  int asked = 0;
  options.gate = [&asked](const Request&) -> std::optional<Response> {
    ++asked;
    return empty(429);
  };
  const auto router = test_router();
  const Request get{.method = "GET", .target = "/admin/", .headers = {{"Host", "x"}}};
  EXPECT_EQ(std::visit(Describe{}, decide(Head{}, get, router, options)), "reply 429 keep bare");
  // The five-byte body is never read once the gate has answered, so the connection must close: its
  // bytes would otherwise be taken for the next request.
  const Request post{.method = "POST", .target = "/echo", .headers = {{"Host", "x"}}};
  EXPECT_EQ(std::visit(Describe{}, decide(length(5), post, router, options)),
            "reply 429 close unread bare");
  // Without a Host header the request fails the framing check, so the answer is 400 and not the
  // gate's 429.
  const Request no_host{.method = "GET", .target = "/admin/"};
  EXPECT_EQ(std::visit(Describe{}, decide(Head{}, no_host, router, options)),
            "reply 400 close unread");
  EXPECT_EQ(asked, 2);  // a request refused for its framing is not counted
}

// Starts from hand-built read instructions rather than from decide, so only the step after the
// read is under test.
TEST(Decide, AfterABodyReadRunsTheHandlerOrRefuses) {
  const auto router = test_router();
  const Handler* handler = router.match("POST", "/echo").handler;
  const Delivery keep{.keep_alive = true};
  // The flag for refusing past the limit is what leads to 403 here; the limit itself isn't
  // consulted once the read has ended.
  const ReadBody anonymous{
      .handler = handler, .limit = 65'536, .refuse_past_limit = true, .delivery = keep};
  // The refusal flag keeps its default of false, so passing the limit runs the handler with the
  // too-large flag instead. That flag, not the session field, makes the choice.
  const ReadBody signed_in{.handler = handler, .limit = 100'000, .delivery = keep};
  struct Case {
    const char* name;
    // Refers to one of the two objects above, which outlive the table.
    const ReadBody& read;
    std::optional<ReadFault> fault;
    std::string want;
  };
  // Both variants start from a connection to be kept open, and only the fully read body keeps it.
  // Each fault either closes in silence or sends an answer marked close and unread.
  const std::vector<Case> cases = {
      {"whole", anonymous, std::nullopt, "run keep"},
      {"past the maximum without a session", anonymous, ReadFault::over_limit,
       "reply 403 close unread"},
      {"past the route's limit", signed_in, ReadFault::over_limit, "run too large close unread"},
      {"a malformed chunk", signed_in, ReadFault::malformed, "reply 400 close unread"},
      {"closed or timed out", anonymous, ReadFault::quiet, "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::visit(Describe{}, after_body(c.read, c.fault)), c.want);
  }
}

// With no head there is no request to route, so only the kind of fault decides: silence for a
// quiet peer, 400 for a malformed head and 431 for one over the limit.
TEST(Decide, AHeadThatCantBeReadIsRefusedOrDropped) {
  EXPECT_EQ(std::visit(Describe{}, after_failed_head(ReadFault::quiet)), "close");
  EXPECT_EQ(std::visit(Describe{}, after_failed_head(ReadFault::malformed)),
            "reply 400 close unread");
  EXPECT_EQ(std::visit(Describe{}, after_failed_head(ReadFault::over_limit)),
            "reply 431 close unread");
}

}  // namespace
}  // namespace admin::http
