/*
 * Queues 48 kHz stereo samples and renders them at the device's rate and channel count. queue()
 * and render_locked() share the ring under mutex_. Playback starts once the target is queued and
 * stops on an underrun or clear(), then waits for the target again. The resampling position and
 * the last two source frames live in RenderState, so they carry over from one buffer to the next.
 */
#include "server/audio/out.hpp"

#include <algorithm>
#include <cmath>

namespace server::audio {

void Ring::push(std::span<const float> samples) {
  // With room for 4, a push of 6 keeps its last 4; a push of 3 onto 3 held first drops the 2
  // oldest.
  if (samples.size() > data_.size()) {
    samples = samples.last(data_.size());
  }
  if (size_ + samples.size() > data_.size()) {
    drop_front(size_ + samples.size() - data_.size());
  }
  std::size_t tail = (head_ + size_) % data_.size();
  for (float s : samples) {
    data_[tail] = s;
    tail = tail + 1 == data_.size() ? 0 : tail + 1;
  }
  size_ += samples.size();
}

// The ring must not be empty: size_ is unsigned and would wrap.
float Ring::pop() {
  const float s = data_[head_];
  head_ = head_ + 1 == data_.size() ? 0 : head_ + 1;
  --size_;
  return s;
}

void Ring::drop_front(std::size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) % data_.size();
  size_ -= n;
}

RenderState::RenderState(std::size_t channel_count, std::uint32_t device_rate)
    : channels(std::max<std::size_t>(channel_count, 1)),
      base_step(48000.0 / double(std::max<std::uint32_t>(device_rate, 1))) {}

Out::Out(std::shared_ptr<const Volume> volume) : volume_(std::move(volume)), ring_(kCapacity) {}

// Counts are single samples, so pcm and `keep` need even lengths to keep left and right in step.
Out::Queued Out::queue(std::span<const float> pcm, std::size_t limit, std::size_t keep) {
  std::lock_guard lock(mutex_);
  Queued q{ring_.size(), false};
  ring_.push(pcm);
  if (ring_.size() > limit) {
    ring_.drop_front(ring_.size() - std::min(keep, ring_.size()));
    q.trimmed = true;
  }
  return q;
}

void Out::clear() {
  std::lock_guard lock(mutex_);
  ring_.clear();
  playing_.store(false);
}

void Out::render(RenderState& st, std::span<float> out) { render_locked(st, out); }
void Out::render(RenderState& st, std::span<std::int16_t> out) { render_locked(st, out); }

double drift_step(double base, std::size_t queued, std::size_t target) {
  if (target == 0) {
    return base;
  }
  const double d = double(queued) - double(target);
  if (std::abs(d) <= 1440) {
    return base;
  }
  const double sign = d > 0 ? 1.0 : -1.0;
  // Measured from the band's edge, so the step doesn't jump there: 8640 queued against 5760 is
  // 1440 past it, a quarter of the target, giving base * 1.00075.
  return base * (1 + 0.003 * std::clamp((d - 1440 * sign) / double(target), -1.0, 1.0));
}

namespace {

void put(float& dst, float v) { dst = v; }
void put(std::int16_t& dst, float v) { dst = std::int16_t(std::clamp(v, -1.0f, 1.0f) * 32767.0f); }

}  // namespace

template <class Sample>
void Out::render_locked(RenderState& st, std::span<Sample> out) {
  // Silence first: the early return and channels beyond the second rely on it.
  std::fill(out.begin(), out.end(), Sample{});
  std::lock_guard lock(mutex_);
  const std::size_t target = target_samples_.load();
  if (!playing_.load() && ring_.size() >= target) {
    playing_.store(true);
  }
  const double step = drift_step(st.base_step, ring_.size(), target);
  const float gain = float(std::min<std::uint8_t>(volume_->load(), 100)) / 100.0f;
  const std::size_t frames = out.size() / st.channels;
  if (frames == 0 || !playing_.load()) {
    return;
  }
  bool playing = true;
  for (std::size_t f = 0; f < frames; ++f) {
    // Each whole unit of position moves on one source frame; a 24 kHz device has step 2 and takes
    // two per output frame.
    while (st.position >= 1) {
      st.position -= 1;
      st.prev[0] = st.cur[0];
      st.prev[1] = st.cur[1];
      if (ring_.size() >= 2) {
        st.cur[0] = ring_.pop();
        st.cur[1] = ring_.pop();
      } else {
        ring_.drop_front(ring_.size());
        st.cur[0] = st.cur[1] = 0;
        // The local flag counts one underrun per buffer, however many frames are missing; the rest
        // of the buffer slides to silence.
        if (playing) {
          playing = false;
          playing_.store(false);
          underruns_.fetch_add(1);
        }
      }
    }
    const float pos = float(st.position);
    const float left = st.prev[0] + (st.cur[0] - st.prev[0]) * pos;
    const float right = st.prev[1] + (st.cur[1] - st.prev[1]) * pos;
    Sample* frame = &out[f * st.channels];
    if (st.channels == 1) {
      put(frame[0], gain * (left + right) / 2);
    } else {
      put(frame[0], gain * left);
      put(frame[1], gain * right);
    }
    st.position += step;
  }
}

}  // namespace server::audio
