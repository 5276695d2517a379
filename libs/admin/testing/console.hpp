#pragma once
// A console state over a temporary data directory with a fake clock, an
// in-memory key store and its own blocking pool, and a way to run handlers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <vector>

#include "admin/router.hpp"
#include "admin/state.hpp"
#include "base/clock.hpp"
#include "base/temp_dir.hpp"
#include "json/json.hpp"
#include "keystore/testing/memory_secret_store.hpp"

namespace admin::testing {

class Console {
 public:
  Console();
  ~Console();

  const Path& dir() const { return dir_.path(); }
  AppState& state() { return *state_; }
  const std::shared_ptr<AppState>& shared() { return state_; }
  base::FakeClock& clock() { return clock_; }
  keystore::testing::MemorySecretStore& store() { return store_; }

  // Runs a console handler on this state's context to its end on a fresh loop.
  template <class Handler>
  http::Response run(Handler handler, http::Request req) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, handler(state_->console(), req), boost::asio::use_future);
    io.run();
    return fut.get();
  }

  // Runs a route's handler (already bound to the state).
  http::Response run(const http::Handler& handler, http::Request req) {
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, handler(req), boost::asio::use_future);
    io.run();
    return fut.get();
  }

  // Stores `password` under cheap Argon2id parameters (checking follows them).
  void store_password(const std::string& password);
  // A session as a Cookie header, and its CSRF token.
  struct Signed {
    http::Header cookie;
    std::string csrf;
  };
  Signed sign_in();
  // The audit records written so far.
  std::vector<json::Value> records() const;

 private:
  base::testing::TempDir dir_{"mv-console"};
  base::testing::TempDir keychain_{"mv-keychain"};
  base::FakeClock clock_;
  keystore::testing::MemorySecretStore store_;
  std::unique_ptr<async::BlockingPool> pool_;
  std::shared_ptr<AppState> state_;
};

// A request from `peer` with these headers and body.
http::Request request(std::string method, std::string target, http::Headers headers = {},
                      std::string body = {}, std::string peer = "127.0.0.1");
// A URL-encoded form post.
http::Request form_post(std::string target, std::string body, http::Headers headers = {},
                        std::string peer = "127.0.0.1");

}  // namespace admin::testing
