#pragma once
// The playout queues between the media thread and the thread "playout", which
// moves each picture into Latest at its due instant and asks for a redraw.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "server/media/latest.hpp"
#include "server/media/notifier.hpp"

namespace server::playout {

namespace testing {
struct Probe;
}  // namespace testing

using Pixels = media::Pixels;

struct Pending {
  Pixels pixels;
  base::Instant due;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What one turn of the playout loop found.
struct Turn {
  bool redraw = false;
  std::optional<base::Instant> earliest;  // first due among the queues left
};

// Five 4K BGRA pictures (31.6 MiB each): 80 ms, the longest pacing delay, at 60
// frames a second; a presenter's huge pictures can't hold more than this.
inline constexpr std::size_t kPictureBytes = std::size_t{160} << 20;

// Spare picture buffers. Besides the playout, the last holder of a picture
// released into Latest (often the window, after its draw) gives one back.
class Pool {
 public:
  static constexpr std::size_t kLimit = 8;

  // The newest spare, or an empty buffer.
  Pixels take();
  // Keeps `buffer` when it has memory and the pool room for it, by count and
  // by bytes; otherwise its memory is left to the caller to release.
  void put(Pixels&& buffer);

 private:
  friend struct testing::Probe;

  mutable std::mutex mutex_;
  std::vector<Pixels> spare_;
  std::size_t bytes_ = 0;  // reserved memory of `spare_`
};

// The queues, under one lock shared by both threads. Lock order: this lock may
// be held while taking the pool's, and is never held while taking Latest's.
class State {
 public:
  static constexpr std::size_t kQueueLimit = 8;

  // Moves the picture out of `pixels` (leaving a spare buffer there) onto the
  // track's queue, dropping the oldest beyond eight pictures or kPictureBytes
  // (the newest always stays), and wakes the loop.
  void push(media::Track track, Pixels& pixels, base::Instant due, std::uint32_t width,
            std::uint32_t height);
  // Every queued picture gone; the dropped count and Latest stay.
  void clear();
  // Pictures removed without being shown; reading resets.
  std::uint64_t take_dropped();

  // Releases the newest due picture of each track into `latest` (the older due
  // ones count as dropped).
  Turn release_due(base::Instant now, media::Latest& latest);
  // Waits for a push, or until `deadline` when one is given, or until `stop`
  // is requested; a push made while nobody waited ends the next wait at once.
  void wait(std::optional<base::Instant> deadline, std::stop_token stop = {});

 private:
  friend struct testing::Probe;

  void drop_front_locked(media::Track track);
  // The picture as Latest holds it: its buffer returns to the pool when the
  // last reference ends, on whichever thread that is.
  media::PixelRef share(Pixels&& pixels) const;

  mutable std::mutex mutex_;
  std::condition_variable_any woken_;
  bool wake_ = false;
  std::deque<Pending> queues_[2];
  std::size_t queue_bytes_[2] = {0, 0};  // reserved memory of each queue
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  std::uint64_t dropped_ = 0;
};

// How the loop waits after a turn.
struct WaitForPush {};
struct WaitUntil {
  base::Instant deadline;  // or a push, whichever first
};
struct Sleep {
  base::Duration length;
};
using WaitPlan = std::variant<WaitForPush, WaitUntil, Sleep>;

// A long wait ends 16 ms before the due instant; the rest is slept in steps of
// at most 5 ms, the last one ending on it.
WaitPlan plan_wait(std::optional<base::Instant> earliest, base::Instant now);

// The media thread's end of the playout.
class Playout {
 public:
  explicit Playout(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void push(media::Track track, Pixels& pixels, base::Instant due, std::uint32_t width,
            std::uint32_t height) {
    state_->push(track, pixels, due, width, height);
  }
  void clear() { state_->clear(); }
  std::uint64_t take_dropped() { return state_->take_dropped(); }

  // The loop the thread runs until `stop` is requested.
  static void run(State& state, media::Latest& latest, const media::Notifier& notify,
                  const base::Clock& clock, std::stop_token stop);

 private:
  std::shared_ptr<State> state_;
};

// The thread "playout" over a State of its own. stop(), or destroying it,
// ends the loop and joins the thread; pictures pushed after that stay queued.
class Runner {
 public:
  // Starts the thread; the system's error when it can't.
  static std::expected<Runner, std::error_code> start(std::shared_ptr<media::Latest> latest,
                                                      std::shared_ptr<media::Notifier> notify);

  // The media thread's end.
  Playout playout() const { return Playout(state_); }
  void stop();

 private:
  Runner(std::shared_ptr<State> state, std::jthread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace server::playout
