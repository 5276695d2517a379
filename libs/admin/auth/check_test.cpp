/*
 * Drives the password check end to end with a real throttle, audit log and blocking pool over a
 * temporary data directory, and a fake clock so that lock-out times are exact. A check runs the
 * coroutine to its end on its own io_context, and the tests then read the log back as JSON. The
 * throttle and gate live as long as the fixture, so wrong passwords from one address add up within
 * a test.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "admin/auth/check.hpp"
#include "admin/auth/password.hpp"
#include "admin/testing/peek.hpp"
#include "base/temp_dir.hpp"
#include "json/json.hpp"

namespace admin::auth {
namespace {

using std::chrono::milliseconds;

class CheckPassword : public ::testing::Test {
 protected:
  void SetUp() override { audit_ = audit::AuditLog::open(dir_.path(), {.clock = &clock_}); }

  // A cheap hash: verification follows the stored parameters.
  void store(const char* password) {
    // With these small parameters the encoded string takes 94 characters and a terminator, so 128
    // bytes are enough.
    char encoded[128] = {};
    ASSERT_EQ(argon2id_hash_encoded(1, 64, 1, password, std::strlen(password), "0123456789abcdef",
                                    16, 32, encoded, sizeof encoded),
              ARGON2_OK);
    base::testing::write_text(dir_ / "admin.json", admin_file_text(encoded));
  }

  std::expected<void, admin::Error> check(std::string password, std::string ip = "192.0.2.1") {
    boost::asio::io_context io;
    PasswordCheck c{dir_.path(), &throttle_, &audit_, &clock_, &pool_, &gate_};
    auto fut = boost::asio::co_spawn(io, check_password(c, ip, password, "sign_in"),
                                     boost::asio::use_future);
    // Returns once the coroutine has finished, its wait for the pool included, so the future is
    // ready when get() is called.
    io.run();
    return fut.get();
  }

  std::vector<json::Value> records() {
    std::vector<json::Value> out;
    auto text = audit::AuditLog::read_all(dir_.path()).value();
    for (std::size_t at = 0; at < text.size();) {
      auto eol = text.find('\n', at);
      // A last line without a line feed is kept too: with eol at npos the count exceeds what is
      // left, and substr clips it.
      out.push_back(json::parse(text.substr(at, eol - at)).value());
      at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return out;
  }

  // Members are destroyed in reverse order, so the pool goes before the throttle and clock, and
  // the directory goes last, after the log that writes in it.
  base::testing::TempDir dir_;
  base::FakeClock clock_;
  Throttle throttle_;
  async::BlockingPool pool_{1};
  audit::AuditLog audit_ = audit::AuditLog::disabled();
  audit::PeerGate gate_;
};

// The attempt is settled as not checked, so the throttle keeps no entry for the address.
TEST_F(CheckPassword, WithoutAPasswordFileRefusesWithoutARecord) {
  EXPECT_EQ(check("anything").error().text(), "Not set up.");
  EXPECT_EQ(testing::Peek::size(throttle_), 0u);
  EXPECT_TRUE(records().empty());
}

TEST_F(CheckPassword, FifthWrongPasswordStartsTheLockOutAndLaterOnesAreNotVerified) {
  store("right password");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(check("wrong").error().text(), "Wrong password.");
  }
  // Half a second takes the time shown from 301 seconds, in the fifth record, to 300 in the
  // refusal below.
  clock_.advance(milliseconds(500));
  store("wrong");  // would match now, but a locked address is never verified
  EXPECT_EQ(check("wrong").error().text(), "Too many wrong passwords. Try again in 300 seconds.");
  auto recs = records();
  ASSERT_EQ(recs.size(), 6u);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].find("event")->text(), "admin_auth_failed");
    EXPECT_EQ(recs[i].find("ip")->text(), "192.0.2.1");
    EXPECT_EQ(recs[i].find("purpose")->text(), "sign_in");
    const json::Value* secs = recs[i].find("locked_out_secs");
    // The fifth record is still a wrong password but carries a time, because that failure began
    // the lock-out; the sixth is the attempt turned away.
    if (i < 4) {
      EXPECT_EQ(secs, nullptr);
      EXPECT_EQ(recs[i].find("reason")->text(), "wrong_password");
    } else if (i == 4) {
      ASSERT_NE(secs, nullptr);
      EXPECT_EQ(secs->text(), "301");
    } else {
      EXPECT_EQ(recs[i].find("reason")->text(), "locked_out");
      ASSERT_NE(secs, nullptr);
      EXPECT_EQ(secs->text(), "300");
    }
  }
}

// Posts while an address is locked out are refused every time, but recorded
// once a minute per address; the next record carries how many were left out.
TEST_F(CheckPassword, LockedOutAttemptsAreRecordedOncePerAddressAndMinute) {
  store("right password");
  for (int i = 0; i < 5; ++i) {
    (void)check("wrong");
  }
  const std::string locked = "Too many wrong passwords. Try again in 301 seconds.";
  // At one instant the first of these is recorded and the other two are held back. A minute later
  // the gate passes one more, which reports those 2, and the time shown has dropped by 60 to 241.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(check("wrong").error().text(), locked);
  }
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(check("wrong").error().text(), "Too many wrong passwords. Try again in 241 seconds.");
  auto recs = records();
  ASSERT_EQ(recs.size(), 7u);  // five wrong, two locked out
  EXPECT_EQ(recs[5].find("reason")->text(), "locked_out");
  // Nothing was left out before this record, so the key is absent and not 0.
  EXPECT_EQ(recs[5].find("suppressed"), nullptr);
  EXPECT_EQ(recs[6].find("reason")->text(), "locked_out");
  ASSERT_NE(recs[6].find("suppressed"), nullptr);
  EXPECT_EQ(recs[6].find("suppressed")->text(), "2");
}

TEST_F(CheckPassword, AnAttemptPastTheBudgetIsTurnedAwayWithoutALockOutOrRecord) {
  store("right password");
  std::vector<Attempt> running;
  // Attempts that are begun but not settled stand in for five checks under way at once, which
  // makes the next one the sixth.
  for (int i = 0; i < 5; ++i) {
    running.push_back(std::get<Attempt>(throttle_.begin("192.0.2.1", clock_.now())));
  }
  EXPECT_EQ(check("right password").error().text(),
            "Too many password checks at once. Try again in a moment.");
  EXPECT_TRUE(records().empty());
  // Settling them frees the budget, and the same password then passes, so being turned away left
  // no penalty behind.
  for (auto& a : running) {
    a.succeeded();
  }
  EXPECT_TRUE(check("right password").has_value());
}

TEST_F(CheckPassword, TheRightPasswordSucceedsAndClearsTheCount) {
  store("right password");
  EXPECT_FALSE(check("wrong").has_value());
  EXPECT_TRUE(check("right password").has_value());
  // No entry at all remains after a success, not one with a count of zero.
  EXPECT_EQ(testing::Peek::size(throttle_), 0u);
  EXPECT_TRUE(check("right password", "198.51.100.9").has_value());
}

}  // namespace
}  // namespace admin::auth
