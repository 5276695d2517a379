#include "admin/testing/console.hpp"

#include <argon2.h>
#include <cstdlib>
#include <cstring>

#include "admin/auth/password.hpp"
#include "admin/tls/served.hpp"
#include "base/system.hpp"

namespace admin::testing {

Console::Console() {
  // The relay handle reads the account's key store: keep it in the test's folder.
  ::setenv("XDG_DATA_HOME", keychain_.path().c_str(), 1);
  pool_ = std::make_unique<async::BlockingPool>(1);
  Services services;
  services.clock = &clock_;
  services.store = &store_;
  auto chosen = tls::active(dir(), std::nullopt, {services.store});
  state_ = std::make_shared<AppState>(
      dir(), std::make_shared<http::TlsHolder>(chosen.value().config), chosen->custom,
      std::make_shared<audit::AuditLog>(audit::AuditLog::open(dir(), {.clock = &clock_})),
      relay::Relay::with_options(dir(), false), 47801, *pool_, std::move(services));
}

Console::~Console() {
  state_.reset();
  pool_.reset();
}

void Console::store_password(const std::string& password) {
  char encoded[128] = {};
  argon2id_hash_encoded(1, 64, 1, password.data(), password.size(), "0123456789abcdef", 16, 32,
                        encoded, sizeof encoded);
  base::testing::write_text(dir() / "admin.json", auth::admin_file_text(encoded));
}

Console::Signed Console::sign_in() {
  auto started = state_->sessions.start(clock_.now(), base::os_random).value();
  return {{"Cookie", std::string(auth::kSessionCookie) + "=" + started.token},
          started.session.csrf};
}

std::vector<json::Value> Console::records() const {
  std::vector<json::Value> out;
  auto text = audit::AuditLog::read_all(dir_.path()).value_or("");
  for (std::size_t at = 0; at < text.size();) {
    auto eol = text.find('\n', at);
    out.push_back(json::parse(text.substr(at, eol - at)).value());
    at = eol == std::string::npos ? text.size() : eol + 1;
  }
  return out;
}

http::Request request(std::string method, std::string target, http::Headers headers,
                      std::string body, std::string peer) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.peer = std::move(peer);
  return r;
}

http::Request form_post(std::string target, std::string body, http::Headers headers,
                        std::string peer) {
  headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  return request("POST", std::move(target), std::move(headers), std::move(body), std::move(peer));
}

}  // namespace admin::testing
