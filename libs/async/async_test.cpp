#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "async/permit.hpp"
#include "async/wake.hpp"
#include "async/watch.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs one coroutine to completion on a fresh io_context; rethrows its failure.
template <class F>
void run(F f) {
  asio::io_context io;
  std::exception_ptr failed;
  asio::co_spawn(io, f(), [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) {
    std::rethrow_exception(failed);
  }
}

base::Instant in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

TEST(Channel, SendersOnManyThreadsDeliverEverythingInOrderThenClose) {
  constexpr int kThreads = 4, kEach = 2000;
  auto [tx, rx] = async::channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, s = tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(s.try_send(std::pair{t, i}), async::SendResult::Sent);
      }
    });
  }
  tx.reset();
  std::vector<int> next(kThreads, 0);
  int total = 0;
  run([&]() -> async::Task<void> {
    while (auto item = co_await rx.receive()) {
      EXPECT_EQ(item->second, next[item->first]++);
      ++total;
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(total, kThreads * kEach);
  EXPECT_TRUE(rx.closed());
}

TEST(Channel, BoundedSenderWaitsForRoomAndLearnsWhenReceiverIsGone) {
  auto [tx, rx] = async::channel<int>(2);
  std::vector<bool> sent;
  run([&, tx = tx]() mutable -> async::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> async::Task<void> {
          for (int i = 0; i < 5; ++i) {
            sent.push_back(co_await tx.send(i));
          }
        },
        asio::detached);
    asio::steady_timer t(ex);
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(sent.size(), 2u);  // third send is parked on a full channel
    EXPECT_EQ(tx.try_send(99), async::SendResult::Full);
    EXPECT_EQ(*co_await rx.receive(), 0);
    EXPECT_EQ(*co_await rx.receive(), 1);
    EXPECT_EQ(*co_await rx.receive(), 2);
    rx.close();
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_EQ(tx.try_send(7), async::SendResult::Closed);
  });
  // 0..3 went in (the 4th filled the freed room before the receiver left), the 5th was refused.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(sent[3]);
  EXPECT_FALSE(sent[4]);
}

// Receives raced against a short timer are abandoned over and over while
// another thread sends; nothing may be lost or delivered twice.
TEST(Channel, AbandonedReceivesLoseNothing) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kItems = 3000;
  auto [tx, rx] = async::channel<int>();
  std::thread producer([s = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      s.try_send(i);
      if (i % 50 == 0) {
        std::this_thread::sleep_for(2ms);
      }
    }
  });
  std::vector<int> got;
  int abandoned = 0;
  run([&]() -> async::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      asio::steady_timer t(ex);
      t.expires_after(std::chrono::microseconds(50 + got.size() % 200));
      auto r = co_await (rx.receive() || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ++abandoned;
        continue;
      }
      auto item = std::get<0>(r);
      if (!item) {
        break;
      }
      got.push_back(*item);
    }
  });
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(got[i], i);
  }
  EXPECT_GT(abandoned, 0);
}

TEST(WakeSignal, StoresOneWakeAndTimesOut) {
  auto sig = async::WakeSignal::create();
  run([&]() -> async::Task<void> {
    sig->notify();
    sig->notify();
    EXPECT_TRUE(co_await sig->wait_until(in(1000ms)));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await sig->wait_until(in(30ms)));  // the second notify was not kept
    EXPECT_GE(std::chrono::steady_clock::now() - before, 25ms);
  });
}

TEST(WakeSignal, WakesAWaiterFromAnotherThread) {
  auto sig = async::WakeSignal::create();
  std::thread other;
  run([&]() -> async::Task<void> {
    other = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      sig->notify();
    });
    EXPECT_TRUE(co_await sig->wait_until(in(5000ms)));
  });
  other.join();
}

// One signal rung by a channel and a watch; the waiter then looks at each
// source without waiting, so every item and every change is seen.
TEST(WakeSignal, FirstOfSeveralSourcesLosesNothing) {
  auto [tx, rx] = async::channel<int>();
  async::Watch<int> watch(0);
  auto sub = watch.subscribe();
  auto sig = async::WakeSignal::create();
  rx.listen(sig);
  sub.listen(sig);
  std::thread writer([&, s = std::move(tx)]() mutable {
    for (int i = 1; i <= 500; ++i) {
      s.try_send(i);
      watch.set(i);
    }
  });
  int items = 0, last_seen = 0;
  bool closed = false;
  run([&]() -> async::Task<void> {
    while (!closed || sub.changed()) {
      bool any = false;
      while (auto v = rx.try_receive()) {
        ++items;
        any = true;
      }
      if (rx.closed()) {
        closed = true;
      }
      if (sub.changed()) {
        last_seen = sub.get_and_mark();
        any = true;
      }
      if (!any && !closed) {
        const bool woken = co_await sig->wait_until(in(5000ms));
        EXPECT_TRUE(woken);
      }
    }
  });
  writer.join();
  EXPECT_EQ(items, 500);
  EXPECT_EQ(last_seen, 500);
}

TEST(Watch, WakesSubscribersOnOtherThreadsOnlyOnChange) {
  async::Watch<int> w(5);
  auto fresh = w.subscribe(false);
  EXPECT_TRUE(fresh.changed());
  EXPECT_EQ(fresh.get_and_mark(), 5);
  auto sub = w.subscribe();
  EXPECT_FALSE(sub.changed());
  EXPECT_FALSE(w.set_if_changed(5));
  EXPECT_FALSE(sub.changed());

  std::atomic<int> seen{0};
  std::thread other([&, r = w.subscribe()]() mutable {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          if (co_await r.changed_wait()) {
            seen = r.get_and_mark();
          }
        },
        asio::detached);
    io.run();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(w.set_if_changed(7));
  other.join();
  EXPECT_EQ(seen.load(), 7);
  EXPECT_TRUE(sub.changed());
}

TEST(Watch, WriterGoneIsNotAChange) {
  std::optional<async::Watch<int>> w(std::in_place, 1);
  auto sub = w->subscribe();
  w.reset();
  EXPECT_FALSE(sub.changed());
  EXPECT_TRUE(sub.writer_gone());
  run([&]() -> async::Task<void> { EXPECT_FALSE(co_await sub.changed_wait()); });
}

TEST(OneShot, DeliversAValueOrReportsADroppedSender) {
  {
    auto [tx, rx] = async::oneshot<std::string>();
    std::thread t([s = std::move(tx)]() mutable { s.send("answer"); });
    std::optional<std::string> got;
    run([&]() -> async::Task<void> { got = co_await rx.receive(); });
    t.join();
    EXPECT_EQ(got, "answer");
  }
  {
    auto [tx, rx] = async::oneshot<std::string>();
    std::thread t([s = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
    std::optional<std::string> got{"x"};
    run([&]() -> async::Task<void> { got = co_await rx.receive(); });
    t.join();
    EXPECT_FALSE(got);
  }
  {
    auto [tx, rx] = async::oneshot<int>();
    std::optional<int> out;
    async::OneShotStatus status{};
    run([&]() -> async::Task<void> { status = co_await rx.receive_until(in(20ms), out); });
    EXPECT_EQ(status, async::OneShotStatus::Pending);
    { auto dead = std::move(rx); }
    EXPECT_FALSE(tx.send(1));  // late answer to a receiver that gave up
  }
}

TEST(Permit, TakenWithoutWaitingAndReturnedOnce) {
  auto pool = async::PermitPool::create(2);
  auto a = pool->try_acquire();
  auto b = pool->try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool->try_acquire());
  a->release();
  a->release();
  EXPECT_EQ(pool->available(), 1u);
  {
    auto c = pool->try_acquire();
    EXPECT_TRUE(c);
    EXPECT_EQ(pool->available(), 0u);
  }
  EXPECT_EQ(pool->available(), 1u);
  b.reset();
  EXPECT_EQ(pool->available(), 2u);
}

TEST(RunBlocking, ResultAndFailureComeBackToTheCallersThread) {
  async::BlockingPool pool(2);
  const auto caller = std::this_thread::get_id();
  std::thread::id worker, resumed;
  int value = 0;
  bool threw = false;
  run([&]() -> async::Task<void> {
    value = co_await async::run_blocking(pool, [&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    resumed = std::this_thread::get_id();
    try {
      co_await async::run_blocking(pool, []() -> void { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "boom";
    }
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
  EXPECT_TRUE(threw);
}

}  // namespace
