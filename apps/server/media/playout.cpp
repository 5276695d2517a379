/*
 * Holds pictures in one queue per track until they are due, then hands the newest due one to
 * Latest and asks for a redraw. Other threads fill the queues through push(), while run() loops:
 * release, notify, plan a wait from the earliest due time left, wait. The queues, buffer pool,
 * drop count and wake flag share one mutex. Pixel buffers go round between pusher, queue, Latest
 * and pool, so their memory is reused.
 */
#include "server/media/playout.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace server::playout {

using namespace std::chrono_literals;

// The caller must hold mutex_. A buffer that isn't kept, because the pool is full or it has no
// storage, stays with the caller to be freed.
void State::recycle_locked(Pixels&& buffer) {
  if (pool_.size() < kPoolLimit && buffer.capacity() > 0) {
    pool_.push_back(std::move(buffer));
  }
}

void State::push(std::size_t track, Pixels& pixels, base::Instant due, std::uint32_t width,
                 std::uint32_t height) {
  {
    std::lock_guard lock(mutex_);
    Pixels spare;
    if (!pool_.empty()) {
      spare = std::move(pool_.back());
      pool_.pop_back();
    }
    // Afterwards `spare` holds the new picture and the caller's `pixels` a pooled buffer, still
    // with its old size and bytes, or an empty one if the pool had none.
    spare.swap(pixels);
    auto& q = queues_[track == 0 ? 0 : 1];
    q.push_back(Pending{std::move(spare), due, width, height});
    while (q.size() > kQueueLimit) {
      recycle_locked(std::move(q.front().pixels));
      q.pop_front();
      ++dropped_;
    }
    // Set under the lock, so a push that lands between release_due() and wait() isn't missed:
    // wait() tests the flag before it blocks.
    wake_ = true;
  }
  woken_.notify_one();
}

void State::clear() {
  std::lock_guard lock(mutex_);
  for (auto& q : queues_) {
    for (auto& p : q) {
      recycle_locked(std::move(p.pixels));
    }
    q.clear();
  }
}

std::uint64_t State::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

Turn State::release_due(base::Instant now, media::Latest& latest) {
  Turn turn;
  std::lock_guard lock(mutex_);
  for (std::size_t track = 0; track < 2; ++track) {
    auto& q = queues_[track];
    std::size_t due = 0;
    // Stops at the first picture that isn't due, so one behind it with an earlier time has to wait
    // too.
    while (due < q.size() && q[due].due <= now) {
      ++due;
    }
    if (due == 0) {
      continue;
    }
    // Of several due pictures only the last is shown. With due times 10, 20 and 30 at time 25,
    // `due` is 2: the first is recycled and counted as dropped, the second released, the third
    // stays queued.
    for (; due > 1; --due) {
      recycle_locked(std::move(q.front().pixels));
      q.pop_front();
      ++dropped_;
    }
    Pending p = std::move(q.front());
    q.pop_front();
    turn.redraw |= latest.release(track, p.pixels, p.width, p.height);
    recycle_locked(std::move(p.pixels));  // what the frame held before
  }
  for (auto& q : queues_) {
    if (!q.empty() && (!turn.earliest || q.front().due < *turn.earliest)) {
      turn.earliest = q.front().due;
    }
  }
  return turn;
}

void State::wait(std::optional<base::Instant> deadline) {
  std::unique_lock lock(mutex_);
  if (deadline) {
    woken_.wait_until(lock, *deadline, [&] { return wake_; });
  } else {
    woken_.wait(lock, [&] { return wake_; });
  }
  // Cleared after a timeout as well. One wake can stand for several pushes, since the next
  // release_due() looks through both queues.
  wake_ = false;
}

std::size_t State::queued(std::size_t track) const {
  std::lock_guard lock(mutex_);
  return queues_[track].size();
}

std::size_t State::spare() const {
  std::lock_guard lock(mutex_);
  return pool_.size();
}

// A long wait ends 16 ms early and the rest is slept in steps of at most 5 ms. Due in 50 ms gives
// a wait until 34 ms from now, which a push can cut short; due in 12 ms gives a 5 ms sleep, in 3
// ms a 3 ms sleep, and an overdue picture a sleep of zero.
WaitPlan plan_wait(std::optional<base::Instant> earliest, base::Instant now) {
  if (!earliest) {
    return WaitForPush{};
  }
  const base::Duration rest = *earliest > now ? *earliest - now : base::Duration::zero();
  if (rest > 21ms) {
    return WaitUntil{now + rest - 16ms};
  }
  return Sleep{std::min<base::Duration>(rest, 5ms)};
}

void Playout::run(State& state, media::Latest& latest, const media::Notifier& notify,
                  const base::Clock& clock) {
  for (;;) {
    const Turn turn = state.release_due(clock.now(), latest);
    if (turn.redraw) {
      notify();
    }
    const WaitPlan plan = plan_wait(turn.earliest, clock.now());
    if (std::holds_alternative<WaitForPush>(plan)) {
      state.wait(std::nullopt);
    } else if (auto* until = std::get_if<WaitUntil>(&plan)) {
      state.wait(until->deadline);
    } else if (auto length = std::get<Sleep>(plan).length; length > base::Duration::zero()) {
      std::this_thread::sleep_for(length);
    }
  }
}

std::expected<Playout, media::Error> Playout::start(std::shared_ptr<media::Latest> latest,
                                                    std::shared_ptr<media::Notifier> notify) {
  auto state = std::make_shared<State>();
  try {
    // The thread gets its own references to all three objects, so they stay alive for it after the
    // caller lets go of them.
    std::thread t([state, latest, notify] {
      pthread_setname_np(pthread_self(), "playout");
      // Its own clock: the thread outlives static objects at exit.
      const base::SystemClock clock;
      run(*state, *latest, *notify, clock);
    });
    t.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(media::Error{media::Error::Kind::Thread, e.code().message()});
  }
  return Playout(std::move(state));
}

}  // namespace server::playout
