#include "server/playout/playout.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace server::playout {

using namespace std::chrono_literals;

Pixels Pool::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) {
    return {};
  }
  Pixels b = std::move(spare_.back());
  spare_.pop_back();
  bytes_ -= b.capacity();
  return b;
}

void Pool::put(Pixels&& buffer) {
  const std::size_t cap = buffer.capacity();
  std::lock_guard lock(mutex_);
  // Bounded in bytes too: after a run of huge pictures the pool mustn't keep them all.
  if (cap > 0 && spare_.size() < kLimit && bytes_ + cap <= kPictureBytes) {
    bytes_ += cap;
    spare_.push_back(std::move(buffer));
  }
}

void State::drop_front_locked(media::Track track) {
  auto& q = queues_[media::index(track)];
  queue_bytes_[media::index(track)] -= q.front().pixels.capacity();
  pool_->put(std::move(q.front().pixels));
  q.pop_front();
  ++dropped_;
}

void State::push(media::Track track, Pixels& pixels, base::Instant due, std::uint32_t width,
                 std::uint32_t height) {
  // The caller gets a pooled buffer back, so a steady stream allocates no picture memory.
  Pixels spare = pool_->take();
  spare.swap(pixels);
  {
    std::lock_guard lock(mutex_);
    auto& q = queues_[media::index(track)];
    auto& bytes = queue_bytes_[media::index(track)];
    bytes += spare.capacity();
    q.push_back(Pending{std::move(spare), due, width, height});
    // Oldest go first, and the newest picture always stays, however large.
    while (q.size() > kQueueLimit || (q.size() > 1 && bytes > kPictureBytes)) {
      drop_front_locked(track);
    }
    wake_ = true;
  }
  woken_.notify_one();  // after unlocking, so the woken thread doesn't block on the lock
}

void State::clear() {
  std::lock_guard lock(mutex_);
  for (std::size_t t = 0; t < 2; ++t) {
    for (auto& p : queues_[t]) {
      pool_->put(std::move(p.pixels));
    }
    queues_[t].clear();
    queue_bytes_[t] = 0;
  }
}

std::uint64_t State::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

media::PixelRef State::share(Pixels&& pixels) const {
  // Weak: the window may hold the last reference after the playout is gone.
  std::weak_ptr<Pool> pool = pool_;
  std::shared_ptr<Pixels> shared(new Pixels(std::move(pixels)), [pool](Pixels* p) {
    if (auto back = pool.lock()) {
      back->put(std::move(*p));
    }
    delete p;
  });
  return media::PixelRef(std::move(shared));
}

Turn State::release_due(base::Instant now, media::Latest& latest) {
  Turn turn;
  std::optional<Pending> shown[2];
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    // Read while nothing can be pushed: a picture taken here that the media
    // thread queued before it emptied Latest carries the older epoch.
    epoch = latest.epoch();
    for (const media::Track track : media::kTracks) {
      const std::size_t t = media::index(track);
      auto& q = queues_[t];
      std::size_t due = 0;
      while (due < q.size() && q[due].due <= now) {
        ++due;
      }
      if (due == 0) {
        continue;
      }
      // Only the newest due picture is worth showing; older ones are already late.
      for (; due > 1; --due) {
        drop_front_locked(track);
      }
      queue_bytes_[t] -= q.front().pixels.capacity();
      shown[t] = std::move(q.front());
      q.pop_front();
    }
    for (auto& q : queues_) {
      if (!q.empty() && (!turn.earliest || q.front().due < *turn.earliest)) {
        turn.earliest = q.front().due;
      }
    }
  }
  // Latest's lock only after the queue's is released: a push never waits
  // behind a redraw taking its pictures.
  for (const media::Track track : media::kTracks) {
    if (auto& p = shown[media::index(track)]) {
      media::PixelRef picture = share(std::move(p->pixels));
      turn.redraw |= latest.release(track, picture, p->width, p->height, epoch);
    }  // Latest's previous picture returns to the pool here, or after the draw holding it
  }
  return turn;
}

void State::wait(std::optional<base::Instant> deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (deadline) {
    woken_.wait_until(lock, stop, *deadline, [&] { return wake_; });
  } else {
    woken_.wait(lock, stop, [&] { return wake_; });
  }
  wake_ = false;
}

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
                  const base::Clock& clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    const Turn turn = state.release_due(clock.now(), latest);
    if (turn.redraw) {
      notify();
    }
    const WaitPlan plan = plan_wait(turn.earliest, clock.now());
    if (std::holds_alternative<WaitForPush>(plan)) {
      state.wait(std::nullopt, stop);
    } else if (auto* until = std::get_if<WaitUntil>(&plan)) {
      state.wait(until->deadline, stop);
    } else if (auto length = std::get<Sleep>(plan).length; length > base::Duration::zero()) {
      std::this_thread::sleep_for(length);
    }
  }
}

std::expected<Runner, std::error_code> Runner::start(std::shared_ptr<media::Latest> latest,
                                                     std::shared_ptr<media::Notifier> notify) {
  auto state = std::make_shared<State>();
  try {
    std::jthread thread([state, latest, notify](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "playout");
      Playout::run(*state, *latest, *notify, base::SystemClock::instance(), stop);
    });
    return Runner(std::move(state), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

void Runner::stop() {
  thread_.request_stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace server::playout
