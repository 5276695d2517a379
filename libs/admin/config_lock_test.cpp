/*
 * Runs coroutines that contend for one ConfigLock on a single io_context and compares the order in
 * which they log taking and leaving it. A WakeSignal keeps the first holder inside until the test
 * lets it go.
 */
#include "admin/config_lock.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "admin/testing/peek.hpp"

namespace admin {
namespace {

namespace asio = boost::asio;

// Logs "+" once the lock is held and "-" just before the guard releases it, so overlapping holders
// would show as two "+" in a row. A null `until` means no pause in between.
async::Task<void> hold(ConfigLock& lock, std::string name, std::string& log,
                       std::shared_ptr<async::WakeSignal> until) {
  auto guard = co_await lock.lock();
  log += name + "+";
  if (until) {
    co_await until->wait();
  }
  log += name + "-";
}

TEST(ConfigLock, ServesWaitersInOrderOneAtATime) {
  asio::io_context io;
  ConfigLock lock;
  std::string log;
  auto first = async::WakeSignal::create();
  asio::co_spawn(io, hold(lock, "a", log, first), asio::detached);
  asio::co_spawn(io, hold(lock, "b", log, nullptr), asio::detached);
  asio::co_spawn(io, hold(lock, "c", log, nullptr), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(log, "a+");
  EXPECT_TRUE(testing::Peek::locked(lock));
  first->notify();
  // Clears the stopped state that poll() leaves when it runs out of work; run() would otherwise
  // return at once.
  io.restart();
  io.run();
  EXPECT_EQ(log, "a+a-b+b-c+c-");
  EXPECT_FALSE(testing::Peek::locked(lock));
}

TEST(ConfigLock, ACancelledWaiterGivesUpItsPlace) {
  asio::io_context io;
  ConfigLock lock;
  std::string log;
  auto first = async::WakeSignal::create();
  asio::cancellation_signal cancel;
  asio::co_spawn(io, hold(lock, "a", log, first), asio::detached);
  // Binding the slot ties the signal to this coroutine alone, so emit() cancels "b" and leaves "a"
  // and "c" waiting.
  asio::co_spawn(io, hold(lock, "b", log, nullptr),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, hold(lock, "c", log, nullptr), asio::detached);
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  first->notify();
  io.restart();
  io.run();
  // "b" never logs, and "c" still gets its turn after "a".
  EXPECT_EQ(log, "a+a-c+c-");
  EXPECT_FALSE(testing::Peek::locked(lock));
}

}  // namespace
}  // namespace admin
