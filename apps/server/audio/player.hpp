#pragma once
// The presenter's audio on the media thread: Opus decoding with loss repair,
// the adaptive buffer target, and the output opened lazily and reopened after
// a loss, on a worker thread so that no packet waits for the device.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "codec/opus.hpp"
#include "server/audio/open_worker.hpp"
#include "server/audio/out.hpp"
#include "server/audio/output.hpp"

namespace server::audio {

namespace testing {
struct OutProbe;
}  // namespace testing

// What the statistics line takes from one period.
struct PeriodStats {
  std::vector<double> capture_play;  // ms, one per played packet with a capture time
  std::uint64_t packets = 0, concealed = 0, recovered = 0, trimmed = 0, dropouts = 0;
};

struct PlayerDeps {
  const base::Clock* clock = &base::SystemClock::instance();
  Opener open = audio::open;
  // The output's worker thread; empty: std::thread.
  StartThread start_thread;
};

class Player {
 public:
  static std::expected<std::unique_ptr<Player>, codec_opus::Error> create(
      std::shared_ptr<const Volume> volume, PlayerDeps deps);
  // Stops the output; waits for an open under way.
  ~Player();

  // One Opus packet with its RTP media time (48 kHz) and optional capture time.
  void handle(std::span<const std::uint8_t> packet, std::uint64_t rtp_time,
              std::optional<base::WallTime> capture);

  // Forgets the stream position and discards the queued sound.
  void clear();

  // Reads and resets the period's counters.
  PeriodStats take_stats();
  std::uint32_t target_ms() const { return target_ms_; }

 private:
  friend struct testing::OutProbe;

  Player(std::shared_ptr<const Volume> volume, PlayerDeps deps, codec_opus::Decoder decoder);
  void open_if_due(base::Instant now);
  void take_opened();
  void adapt_target(bool contiguous, base::Instant now);
  void repair(std::span<const std::uint8_t> packet, std::uint64_t gap, std::size_t frames);
  std::size_t queue_pcm(std::size_t frames);

  std::optional<std::uint64_t> expected_;
  std::vector<float> pcm_;
  std::string output_label_;
  std::string last_failure_;
  PeriodStats stats_;
  base::Instant next_open_;
  std::uint32_t target_ms_ = 60;
  base::Instant target_set_at_;
  PlayerDeps deps_;
  codec_opus::Decoder decoder_;
  std::shared_ptr<Out> out_;
  std::unique_ptr<Output> stream_;
  std::uint64_t seen_underruns_ = 0;
  OpenWorker opener_;
};

}  // namespace server::audio
