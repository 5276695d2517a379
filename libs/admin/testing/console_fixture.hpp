#pragma once
// A signed-in console over a scratch data directory, for handler tests: fake
// clock, fake relay, forced preferences in memory, a real audit log.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "admin/console/context.hpp"
#include "admin/http/message.hpp"
#include "admin/testing/fake_relay.hpp"
#include "base/temp_dir.hpp"
#include "config/testing/map_source.hpp"

namespace admin::testing {

class ConsoleFixture {
 public:
  ConsoleFixture() {
    audit_ = audit::AuditLog::open(dir.path(), {.clock = &clock});
    ctx.data_dir = dir.path();
    ctx.sessions = &sessions;
    ctx.audit = &audit_;
    ctx.clock = &clock;
    ctx.pool = &pool;
    ctx.relay = &relay;
    ctx.forced = &forced;
    ctx.host_name = [this] { return host; };
    ctx.lan_addresses = [] { return std::vector<Ipv4>{{192, 0, 2, 7}}; };
    int n = 0;
    auto fill = [&n](std::span<std::uint8_t> out) {
      for (auto& b : out) {
        b = static_cast<std::uint8_t>(++n);
      }
      return true;
    };
    auto started = sessions.start(clock.now(), fill).value();
    token = started.token;
    csrf = started.session.csrf;
  }

  // A request from 192.0.2.1 carrying the session cookie (when `signed_in`).
  http::Request request(std::string method, std::string target, std::string body = {},
                        std::string type = "application/x-www-form-urlencoded",
                        bool signed_in = true) const {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.peer = "192.0.2.1";
    if (!type.empty()) {
      r.headers.push_back({"Content-Type", std::move(type)});
    }
    if (signed_in) {
      r.headers.push_back({"Cookie", std::string(auth::kSessionCookie) + "=" + token});
    }
    return r;
  }

  template <class T>
  static T run(async::Task<T> task) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return fut.get();
  }

  const audit::AuditLog& audit() const { return audit_; }

  base::testing::TempDir dir;
  base::FakeClock clock;
  auth::Sessions sessions;
  FakeRelay relay;
  config::testing::MapSource forced;
  async::BlockingPool pool{1};
  std::string host = "lab-pc";
  console::Context ctx;
  std::string token;
  std::string csrf;

 private:
  audit::AuditLog audit_ = audit::AuditLog::disabled();
};

}  // namespace admin::testing
