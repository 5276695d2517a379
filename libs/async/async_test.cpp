#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <numeric>
#include <optional>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "async/permit.hpp"
#include "async/testing/run.hpp"
#include "async/wake.hpp"
#include "async/watch.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using async::testing::run;

base::Instant in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// Runs every handler that is ready, without waiting: afterwards each coroutine
// on `io` has finished or is parked on something that has not happened yet.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// One receive that the test can abandon through its cancellation signal.
struct Attempt {
  asio::cancellation_signal cancel;
  bool done = false;
  bool abandoned = false;
  std::optional<int> item;

  void start(asio::io_context& io, async::Receiver<int>& rx) {
    asio::co_spawn(io, rx.receive(),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [this](std::exception_ptr e, std::optional<int> got) {
                         done = true;
                         abandoned = e != nullptr;
                         item = got;
                       }));
  }
};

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
  asio::io_context io;
  asio::co_spawn(
      io,
      [&, tx = tx]() mutable -> async::Task<void> {
        for (int i = 0; i < 5; ++i) {
          sent.push_back(co_await tx.send(i));
        }
      },
      asio::detached);
  settle(io);
  EXPECT_EQ(sent.size(), 2u);  // third send is parked on a full channel
  EXPECT_EQ(tx.try_send(99), async::SendResult::Full);
  asio::co_spawn(
      io,
      [&]() -> async::Task<void> {
        EXPECT_EQ(*co_await rx.receive(), 0);
        EXPECT_EQ(*co_await rx.receive(), 1);
        EXPECT_EQ(*co_await rx.receive(), 2);
        rx.close();
      },
      asio::detached);
  EXPECT_FALSE(tx.receiver_gone());
  settle(io);
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_EQ(tx.try_send(7), async::SendResult::Closed);
  // 0..3 went in (the 4th filled the freed room before the receiver left), the 5th was refused.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_TRUE(sent[3]);
  EXPECT_FALSE(sent[4]);
}

// Receives are abandoned while another thread sends, the wake arriving just
// before the abandonment in one round and just after it in the next; nothing
// may be lost or delivered twice. The producer sends only when told, and the
// test steps the io_context itself, so every round takes the same path.
TEST(Channel, AbandonedReceivesLoseNothing) {
  constexpr int kRounds = 200, kBatch = 3;
  auto [tx, rx] = async::channel<int>();
  std::counting_semaphore<kRounds> go(0);
  std::binary_semaphore batch_in(0);
  std::thread producer([&go, &batch_in, s = std::move(tx)]() mutable {
    for (int r = 0; r < kRounds; ++r) {
      go.acquire();
      for (int k = 0; k < kBatch; ++k) {
        s.try_send(r * kBatch + k);
      }
      batch_in.release();
    }
  });
  asio::io_context io;
  std::vector<int> got;
  int abandoned = 0;
  for (int r = 0; r < kRounds; ++r) {
    Attempt parked;
    parked.start(io, rx);
    settle(io);
    EXPECT_FALSE(parked.done) << "round " << r;  // waiting on an empty channel
    // The abandonment comes from a handler on the receiver's own thread, as
    // when the other branch of a `||` wins.
    const bool wake_first = r % 2 == 0;
    asio::post(io, [&] {
      if (!wake_first) {
        parked.cancel.emit(asio::cancellation_type::terminal);
      }
      go.release();
      batch_in.acquire();  // the batch is in and its wake-up is queued
      if (wake_first) {
        parked.cancel.emit(asio::cancellation_type::terminal);
      }
    });
    settle(io);
    EXPECT_TRUE(parked.abandoned) << "round " << r;
    abandoned += parked.abandoned ? 1 : 0;
    for (int k = 0; k < kBatch; ++k) {
      Attempt next;
      next.start(io, rx);
      settle(io);
      got.push_back(next.item.value_or(-1));
    }
  }
  producer.join();
  Attempt last;
  last.start(io, rx);
  settle(io);
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.item, std::nullopt);  // closed, and nothing was left behind

  std::vector<int> expected(kRounds * kBatch);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(abandoned, kRounds);
}

TEST(WakeSignal, StoresOneWakeAndTimesOut) {
  auto sig = async::WakeSignal::create();
  run([&]() -> async::Task<void> {
    sig->notify();
    sig->notify();
    EXPECT_TRUE(co_await sig->wait_until(in(1000ms)));
    const base::Instant deadline = in(30ms);
    EXPECT_FALSE(co_await sig->wait_until(deadline));  // the second notify was not kept
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  });
}

TEST(WakeSignal, WakesAWaiterFromAnotherThread) {
  auto sig = async::WakeSignal::create();
  asio::io_context io;
  std::optional<bool> woken;
  asio::co_spawn(
      io, [&]() -> async::Task<void> { woken = co_await sig->wait_until(base::Instant::max()); },
      asio::detached);
  settle(io);
  ASSERT_EQ(woken, std::nullopt);  // parked
  std::thread([&] { sig->notify(); }).join();
  io.restart();
  io.run();
  EXPECT_EQ(woken, true);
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

  // The subscriber waits on this thread's io_context; the value is set on another.
  int seen = 0;
  auto r = w.subscribe();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> async::Task<void> {
        if (co_await r.changed_wait()) {
          seen = r.get_and_mark();
        }
      },
      asio::detached);
  settle(io);
  EXPECT_EQ(seen, 0);  // parked until a change
  std::thread([&] { EXPECT_TRUE(w.set_if_changed(7)); }).join();
  io.restart();
  io.run();
  EXPECT_EQ(seen, 7);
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
    // The sender is dropped on another thread while the receiver is parked.
    auto [tx, rx] = async::oneshot<std::string>();
    std::optional<std::string> got{"x"};
    bool finished = false;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> async::Task<void> {
          got = co_await rx.receive();
          finished = true;
        },
        asio::detached);
    settle(io);
    EXPECT_FALSE(finished);
    std::thread([s = std::move(tx)]() mutable { auto dropped = std::move(s); }).join();
    io.restart();
    io.run();
    EXPECT_TRUE(finished);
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
  std::expected<int, async::BlockingError> value;
  std::expected<void, async::BlockingError> failed;
  run([&]() -> async::Task<void> {
    value = co_await async::run_blocking(pool, [&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    resumed = std::this_thread::get_id();
    failed = co_await async::run_blocking(pool, []() -> void { throw std::runtime_error("boom"); });
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, async::BlockingError::Kind::Failed);
  EXPECT_EQ(failed.error().text(), "boom");
}

// A coroutine that never ends fails its test instead of hanging it; one that
// ends passes its exception through.
TEST(TestingRun, GivesUpOnACoroutineThatNeverEnds) {
  const auto forever = []() -> async::Task<void> {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
  };
  try {
    run(forever, 20ms);
    ADD_FAILURE() << "run returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "async::testing::run: the coroutine or its loop did not end");
  }
  EXPECT_THROW(run([]() -> async::Task<void> {
                 throw std::logic_error("inside");
                 co_return;
               }),
               std::logic_error);
}

}  // namespace
