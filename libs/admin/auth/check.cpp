/*
 * Judges one admin password attempt and turns the outcome into an error and, where due, an audit
 * record. The throttle answers first; only an admitted attempt reads the stored hash, and the slow
 * verification then runs on the pool while the coroutine waits. An admitted Attempt is settled on
 * each path as not checked, succeeded or failed, which is how the throttle learns the outcome.
 */
#include "admin/auth/check.hpp"

#include <utility>
#include <variant>

#include "admin/auth/password.hpp"
#include "json/json.hpp"

namespace admin::auth {

namespace {

json::Value failure_fields(const std::string& ip, const std::string& purpose,
                           std::string_view reason, std::optional<std::uint64_t> secs) {
  auto fields = json::Value::object();
  fields.add("ip", json::Value::string(ip))
      .add("purpose", json::Value::string(purpose))
      .add("reason", json::Value::string(std::string(reason)));
  // The key is left out when no lock-out applies, so its presence marks one.
  if (secs) {
    fields.add("locked_out_secs", json::Value::number(*secs));
  }
  return fields;
}

// Whether a locked-out attempt from `ip` is recorded, and how many were left
// out before it.
std::optional<std::uint64_t> locked_out_pass(const PasswordCheck& check, const std::string& ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  // The 0 is an engaged optional, so without a gate or a parsable address the attempt is still
  // recorded, with none left out.
  if (!check.gate || ec) {
    return 0;
  }
  return check.gate->pass("admin_auth_failed/locked_out", address, check.clock->now());
}

}  // namespace

async::Task<std::expected<void, Error>> check_password(PasswordCheck check, std::string ip,
                                                       std::string password, std::string purpose) {
  auto started = check.throttle->begin(ip, check.clock->now());
  // Turned away for now: no password judged, nothing to record.
  if (std::holds_alternative<Throttle::Busy>(started)) {
    co_return std::unexpected(Error{Error::Kind::ChecksBusy});
  }

  if (auto* locked = std::get_if<Throttle::Locked>(&started)) {
    // A flood of posts while locked out must not wipe the audit log.
    if (const auto pass = locked_out_pass(check, ip)) {
      auto fields = failure_fields(ip, purpose, "locked_out", locked->secs);
      audit::note_left_out(fields, *pass);
      check.audit->record("admin_auth_failed", std::move(fields));
    }
    co_return std::unexpected(Error{Error::Kind::LockedOut, std::to_string(locked->secs)});
  }
  Attempt attempt = std::get<Attempt>(std::move(started));
  auto phc = stored_hash(check.data_dir);
  if (!phc) {
    attempt.not_checked();
    co_return std::unexpected(Error{Error::Kind::NotSetUp});
  }
  // Both strings move into the task, so it holds no reference into this frame.
  auto verify = [phc = std::move(*phc), password = std::move(password)]() {
    return verify_password(phc, password);
  };
  // A failed task is no match.
  const auto ran = co_await async::run_blocking(*check.pool, std::move(verify));
  if (ran && *ran) {
    attempt.succeeded();
    co_return std::expected<void, Error>{};
  }
  // The clock is read again so that the failure is timed after the verification, not at its start.
  auto failure = attempt.failed(check.clock->now());
  check.audit->record("admin_auth_failed",
                      failure_fields(ip, purpose, "wrong_password", failure.locked_for));
  co_return std::unexpected(Error{Error::Kind::WrongPassword});
}

}  // namespace admin::auth
