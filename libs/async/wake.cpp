#include "async/wake.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace async {

namespace asio = boost::asio;

namespace {
constexpr int kWoken = 0;
constexpr int kTimedOut = 1;
constexpr int kCancelled = 2;
}  // namespace

struct WakeSignal::Pending {
  std::uint64_t id;
  asio::any_completion_handler<void(boost::system::error_code, bool)> handler;
  // Keeps the waiter's io_context running while the wait is pending.
  asio::any_io_executor work;
};

std::shared_ptr<WakeSignal> WakeSignal::create() {
  return std::shared_ptr<WakeSignal>(new WakeSignal());
}

WakeSignal::~WakeSignal() {
  // A waiter still parked here is dropped outside the member's own destructor,
  // so its frame's cleanup sees an empty slot.
  std::unique_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    p = std::move(pending_);
  }
}

void WakeSignal::notify() {
  std::unique_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) {
      stored_ = true;
      return;
    }
    p = std::move(pending_);
  }
  auto work = std::move(p->work);
  asio::post(work, [h = std::move(p->handler)]() mutable {
    std::move(h)(boost::system::error_code{}, true);
  });
}

bool WakeSignal::take() {
  std::lock_guard lock(mutex_);
  const bool had = stored_;
  stored_ = false;
  return had;
}

void WakeSignal::fire(std::uint64_t id, int outcome) {
  std::unique_ptr<Pending> p;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->id != id) {
      return;
    }
    p = std::move(pending_);
  }
  auto work = std::move(p->work);
  boost::system::error_code ec;
  if (outcome == kCancelled) {
    ec = asio::error::operation_aborted;
  }
  asio::post(work, [h = std::move(p->handler), ec, outcome]() mutable {
    std::move(h)(ec, outcome == kWoken);
  });
}

Task<void> WakeSignal::wait() { (void)co_await wait_until(base::Instant::max()); }

Task<bool> WakeSignal::wait_until(base::Instant deadline) {
  if (take()) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      notify();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return true;
  }
  auto ex = co_await asio::this_coro::executor;
  // The waiter keeps the signal alive; handlers hold it weakly so a parked
  // wait never keeps itself alive.
  std::weak_ptr<WakeSignal> weak = weak_from_this();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  asio::steady_timer timer(ex);
  if (deadline != base::Instant::max()) {
    timer.expires_at(deadline);
    timer.async_wait([weak, id](boost::system::error_code ec) {
      if (ec) {
        return;
      }
      if (auto s = weak.lock()) {
        s->fire(id, kTimedOut);
      }
    });
  }
  struct Cleanup {
    WakeSignal* s;
    std::uint64_t id;
    asio::steady_timer& t;
    ~Cleanup() {
      t.cancel();
      std::unique_ptr<Pending> p;
      std::lock_guard lock(s->mutex_);
      if (s->pending_ && s->pending_->id == id) {
        p = std::move(s->pending_);
      }
    }
  } cleanup{this, id, timer};
  // Named, not a temporary inside the co_await: g++ 12 may destroy such
  // temporaries twice.
  auto initiation = [self = this, weak, id, ex](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(self->mutex_);
    if (self->stored_) {
      self->stored_ = false;
      lock.unlock();
      asio::post(ex, [h = std::move(handler)]() mutable {
        std::move(h)(boost::system::error_code{}, true);
      });
      return;
    }
    const bool cancellable = slot.is_connected();
    self->pending_ = std::make_unique<Pending>(Pending{
        id, std::move(handler), asio::prefer(ex, asio::execution::outstanding_work.tracked)});
    // The stored handler keeps a cancellation state of its own on the slot;
    // the cancel hook goes on that state's slot, or it would be replaced.
    if (cancellable) {
      self->pending_->handler.get_cancellation_slot().assign([weak, id](asio::cancellation_type) {
        if (auto s = weak.lock()) {
          s->fire(id, kCancelled);
        }
      });
    }
  };
  const bool woken = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                   void(boost::system::error_code, bool)>(
      initiation, asio::use_awaitable);
  // A wake that raced with our cancellation is kept for the next waiter, so
  // the caller never takes an item it can no longer return.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    if (woken) {
      notify();
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return woken;
}

Task<void> sleep_until(base::Instant at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(at);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(base::Duration d) {
  co_await sleep_until(base::saturating_add(std::chrono::steady_clock::now(), d));
}

}  // namespace async
