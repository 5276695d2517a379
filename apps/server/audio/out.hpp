#pragma once
// The audio queue shared by the media thread (producer) and the output's render
// callback (consumer), and the render step: adaptive start, drift-corrected
// linear resampling to the device rate, volume.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace server::audio {

namespace testing {
struct OutProbe;
}  // namespace testing

// 48 kHz stereo interleaved samples in a ring that never reallocates.
class Ring {
 public:
  explicit Ring(std::size_t capacity) : data_(capacity) {}
  std::size_t size() const { return size_; }
  // Makes room by dropping the oldest samples when full.
  void push(std::span<const float> samples);
  float pop();
  void drop_front(std::size_t n);
  void clear() { head_ = size_ = 0; }

 private:
  std::vector<float> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// What one output stream's callback keeps between calls.
struct RenderState {
  RenderState(std::size_t channel_count, std::uint32_t device_rate);
  std::size_t channels;
  double base_step;
  double position = 0;
  float prev[2] = {0, 0};
  float cur[2] = {0, 0};
};

using Volume = std::atomic<std::uint8_t>;

// Samples of the queue consumed per output frame: the device's base step,
// stretched by at most 0.3 % to hold the queue near `target`, with a dead band
// of 1,440 samples (15 ms) either side.
double drift_step(double base, std::size_t queued, std::size_t target);

class Out {
 public:
  static constexpr std::size_t kCapacity = 44160;
  // 60 ms: playback waits for this much at first.
  static constexpr std::size_t kInitialTarget = 5760;

  explicit Out(std::shared_ptr<const Volume> volume);

  struct Queued {
    std::size_t before = 0;  // queue length before the append
    bool trimmed = false;
  };
  // Appends; when the queue then holds more than `limit`, keeps only the newest
  // `keep` samples.
  Queued queue(std::span<const float> pcm, std::size_t limit, std::size_t keep);
  // Discards the queued sound; playback waits for the target again.
  void clear();
  void set_target_samples(std::size_t n) { target_samples_.store(n); }
  std::uint64_t underruns() const { return underruns_.load(); }

  // One output buffer of interleaved samples (audio thread).
  void render(RenderState& st, std::span<float> out);
  void render(RenderState& st, std::span<std::int16_t> out);

 private:
  friend struct testing::OutProbe;

  template <class Sample>
  void render_locked(RenderState& st, std::span<Sample> out);

  std::shared_ptr<const Volume> volume_;
  mutable std::mutex mutex_;
  Ring ring_;
  std::atomic<std::size_t> target_samples_{kInitialTarget};
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<bool> playing_{false};
};

}  // namespace server::audio
