// The console started in this process and driven by headless Chromium: what
// only a browser proves (the Content-Security-Policy, the cookie's attributes,
// real form posts), plus the files and records the run leaves behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "admin/auth/password.hpp"
#include "admin/start.hpp"
#include "base/system.hpp"
#include "base/temp_dir.hpp"
#include "base/testing/ports.hpp"
#include "config/managed.hpp"
#include "keystore/testing/memory_secret_store.hpp"

namespace {

const std::string kSource = MV_SOURCE_DIR;
const std::string kBinary = MV_BINARY_DIR;

bool have(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The console's ports, held for the whole test: the browser is told them.
struct ConsolePorts {
  base::testing::ReservedPort admin = base::testing::reserve_port();
  base::testing::ReservedPort http = base::testing::reserve_port();
  base::testing::ReservedPort https = base::testing::reserve_port();

  // The "ports" member of config.json.
  std::string json() const {
    return fmt::format(R"("ports": {{"admin": {}, "http": {}, "https": {}}})", admin.number(),
                       http.number(), https.number());
  }
};

bool have_node() { return std::system("command -v node >/dev/null 2>&1") == 0; }

// Debian's Chromium, Node and playwright-core, as scripts/bootstrap installs them.
bool have_browser() {
  return have("/usr/bin/chromium") && have_node() &&
         std::filesystem::exists(kSource + "/tests/peers/node_modules/playwright-core");
}

// The console on `dir`, its keys in `store`.
auto start_console(const std::filesystem::path& dir, keystore::testing::MemorySecretStore& store) {
  admin::StartOptions options;
  options.services.store = &store;
  auto audit = std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir));
  return admin::start(dir, audit, std::move(options));
}

std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  status = p != nullptr ? ::pclose(p) : -1;
  return out;
}

TEST(ConsoleInChromium, SetupSignInPasswordChangeAndLockOut) {
  if (!have_browser()) {
    GTEST_SKIP() << "no chromium, node or playwright-core (scripts/bootstrap installs them)";
  }
  base::testing::TempDir dir{"mv-e2e-admin"};
  base::testing::TempDir keychain{"mv-keychain"};
  ::setenv("XDG_DATA_HOME", keychain.path().c_str(), 1);
  const ConsolePorts ports;
  base::testing::write_text(dir / "config.json",
                            R"({"admin_localhost_only": true, )" + ports.json() + "}");
  keystore::testing::MemorySecretStore store;
  auto console = start_console(dir.path(), store);
  ASSERT_TRUE(console) << console.error().text();

  const std::string shot = kBinary + "/e2e_admin_console.png";
  int status = 0;
  const std::string out = run("node " + kSource + "/tests/e2e_admin/console_browser.js --port " +
                                  std::to_string(console->port) + " --shot " + shot + " 2>" +
                                  kBinary + "/e2e_admin_console.log",
                              status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("{\"ok\":true}"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(shot));

  struct stat st {};
  ASSERT_EQ(::stat((dir / "admin.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(base::testing::read_text(dir / "admin.json")
                  .starts_with("{\n  \"password_hash\": \"$argon2id$v=19$m=19456,t=2,p=1$"));
  const std::string log = audit::AuditLog::read_all(dir.path()).value_or("");
  EXPECT_NE(log.find(R"("event":"admin_password_set","ip":"127.0.0.1")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("event":"admin_password_changed")"), std::string::npos);
  EXPECT_NE(log.find(R"("reason":"locked_out")"), std::string::npos);
  console->runtime.reset();
}

// The signed-in pages and the download page, on a console whose password is
// already set: settings round trip, background upload, replacement and
// removal, the relay form, the audit-log download, the download page for
// desktop and phone visitors and its rate limit.
TEST(ConsoleInChromium, SignedInPagesAndTheDownloadPage) {
  if (!have_browser()) {
    GTEST_SKIP() << "no chromium, node or playwright-core (scripts/bootstrap installs them)";
  }
  base::testing::TempDir dir{"mv-e2e-pages"};
  base::testing::TempDir keychain{"mv-keychain"};
  ::setenv("XDG_DATA_HOME", keychain.path().c_str(), 1);
  const ConsolePorts ports;
  base::testing::write_text(
      dir / "config.json",
      R"({"admin_localhost_only": true, "start_fullscreen": true, )" + ports.json() + "}");
  // The gateway manages one flag: the browser must not submit its disabled box,
  // so the stored value stays.
  config::managed::Managed managed;
  managed.group = "Lab";
  managed.revision = 1;
  managed.start_fullscreen = false;
  base::testing::write_text(dir / "managed.json", managed.to_text());
  const std::string password = "pages password";
  auto hash = admin::auth::hash_password(password, base::os_random);
  ASSERT_TRUE(hash);
  base::testing::write_text(dir / "admin.json", admin::auth::admin_file_text(*hash));
  keystore::testing::MemorySecretStore store;
  auto console = start_console(dir.path(), store);
  ASSERT_TRUE(console) << console.error().text();
  ASSERT_TRUE(console->http_port);

  const std::string env = "MV_ADMIN_URL=https://localhost:" + std::to_string(console->port) +
                          " MV_SITE_URL=http://127.0.0.1:" + std::to_string(*console->http_port) +
                          " MV_DATA_DIR=" + dir.path().string() + " MV_ADMIN_PASSWORD='" +
                          password + "'";
  int status = 0;
  const std::string out = run(env + " node " + kSource + "/tests/e2e_admin/console_pages.mjs 2>" +
                                  kBinary + "/e2e_admin_pages.log",
                              status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ok: no console errors"), std::string::npos) << out;
  console->runtime.reset();
}

}  // namespace
