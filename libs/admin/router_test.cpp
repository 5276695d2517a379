/*
 * Checks which requests the console's route table accepts, how large their bodies may be, and that
 * the two short addresses redirect to the console.
 */
#include "admin/router.hpp"

#include <gtest/gtest.h>

#include "admin/testing/console.hpp"

namespace admin {
namespace {

using testing::request;

TEST(Routes, RedirectsAndMethodRules) {
  testing::Console console;
  auto r = router(console.shared());
  struct Case {
    const char* method;
    const char* path;
    http::Router::Outcome outcome;
  };
  using O = http::Router::Outcome;
  // HEAD is served by the GET route. A known path with the wrong method differs from an unknown
  // path, and a trailing slash makes another path, so /admin/setup/ isn't found.
  const Case cases[] = {
      {"GET", "/", O::found},
      {"HEAD", "/admin", O::found},
      {"GET", "/admin/", O::found},
      {"POST", "/admin/", O::method_not_allowed},
      {"GET", "/admin/settings", O::method_not_allowed},
      {"GET", "/admin/setup/", O::not_found},
      {"HEAD", "/admin/audit-log", O::found},
      {"DELETE", "/admin/background", O::method_not_allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(r->match(c.method, c.path).outcome, c.outcome);
  }
  // This is 10 MiB plus 64 KiB. The certificate path sets no limit of its own, so its 2 MiB is the
  // router's default.
  EXPECT_EQ(r->match("POST", "/admin/background").body_limit, 10'551'296u);
  EXPECT_EQ(r->match("POST", "/admin/certificate").body_limit, 2'097'152u);
  for (const char* path : {"/", "/admin"}) {
    auto res = console.run(*r->match("GET", path).handler, request("GET", path));
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(http::find_header(res.headers, "Location"), "/admin/");
    EXPECT_TRUE(res.body.empty());
  }
}

}  // namespace
}  // namespace admin
