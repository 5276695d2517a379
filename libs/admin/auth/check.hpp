#pragma once
// Checking the admin password for sign-in and password change: the throttle
// first, then verification on the blocking pool, then the audit record.
#include <expected>
#include <filesystem>
#include <string>

#include "admin/auth/throttle.hpp"
#include "admin/error.hpp"
#include "async/blocking.hpp"
#include "async/wake.hpp"
#include "audit/audit.hpp"
#include "audit/gate.hpp"
#include "base/clock.hpp"

namespace admin::auth {

// What a password check needs from the console's state; all outlive the check.
struct PasswordCheck {
  std::filesystem::path data_dir;
  Throttle* throttle = nullptr;
  const audit::AuditLog* audit = nullptr;
  const base::Clock* clock = nullptr;
  async::BlockingPool* pool = nullptr;
  // Locked-out attempts are recorded through it, once per address and
  // minute; every one when it is null.
  audit::PeerGate* gate = nullptr;
};

// `ip` is the canonical client address; `purpose` "sign_in" or
// "password_change". Refused passwords are written to the audit log as
// "admin_auth_failed"; a missing password file is refused without a record.
// A refusal is a LockedOut, ChecksBusy, NotSetUp or WrongPassword error, its
// text the message shown to the administrator.
async::Task<std::expected<void, Error>> check_password(PasswordCheck check, std::string ip,
                                                       std::string password, std::string purpose);

}  // namespace admin::auth
