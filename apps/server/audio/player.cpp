#include "server/audio/player.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace server::audio {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kContiguous = 3840;  // 80 ms at 48 kHz
constexpr std::size_t kPacketFrames = 960;   // 20 ms, the usual packet
constexpr std::uint32_t kMinTarget = 60, kMaxTarget = 150;

// Stereo samples in `ms` milliseconds at 48 kHz.
std::size_t samples_in(std::uint32_t ms) { return std::size_t(ms) * 96; }

}  // namespace

std::expected<std::unique_ptr<Player>, codec_opus::Error> Player::create(
    std::shared_ptr<const Volume> volume, PlayerDeps deps) {
  auto decoder = codec_opus::Decoder::create();
  if (!decoder) {
    return std::unexpected(decoder.error());
  }
  return std::unique_ptr<Player>(
      new Player(std::move(volume), std::move(deps), std::move(*decoder)));
}

Player::Player(std::shared_ptr<const Volume> volume, PlayerDeps deps, codec_opus::Decoder decoder)
    : pcm_(codec_opus::kMaxFrames * codec_opus::kChannels),
      deps_(std::move(deps)),
      decoder_(std::move(decoder)),
      out_(std::make_shared<Out>(std::move(volume))),
      opener_(deps_.open, deps_.start_thread) {
  next_open_ = deps_.clock->now();
  target_set_at_ = next_open_;
}

Player::~Player() { opener_.close(std::move(stream_)); }

void Player::handle(std::span<const std::uint8_t> packet, std::uint64_t rtp_time,
                    std::optional<base::WallTime> capture) {
  const base::Instant now = deps_.clock->now();
  open_if_due(now);
  ++stats_.packets;
  // Signed distance on the 64-bit media clock.
  const auto gap = std::int64_t(rtp_time - expected_.value_or(rtp_time));
  const bool contiguous = expected_ && gap >= 0 && std::uint64_t(gap) < kContiguous;
  adapt_target(contiguous, now);
  const std::size_t frames = codec_opus::packet_frames(packet).value_or(kPacketFrames);
  if (expected_) {
    if (gap < 0) {
      return;  // late or repeated
    }
    repair(packet, std::uint64_t(gap), frames);
  }
  expected_ = rtp_time + frames;
  // Sized by the packet, so an empty one is concealed as 20 ms, not 120.
  auto n = decoder_.decode(packet, std::span(pcm_).first(frames * codec_opus::kChannels), false);
  if (!n) {
    return;
  }
  const std::size_t before = queue_pcm(*n);
  if (capture) {
    const double age =
        std::chrono::duration<double, std::milli>(deps_.clock->wall() - *capture).count();
    stats_.capture_play.push_back(std::max(age, 0.0) + double(before) / 96.0);
  }
}

// Conceals whole packets lost before this one and rebuilds the last of them
// from this packet's redundancy, as long as the gap is short.
void Player::repair(std::span<const std::uint8_t> packet, std::uint64_t gap, std::size_t frames) {
  if (gap < frames || gap >= kContiguous) {
    return;
  }
  const std::span<float> one(pcm_.data(), frames * codec_opus::kChannels);
  for (std::uint64_t k = gap / frames; k > 1; --k) {
    if (auto n = decoder_.decode(std::nullopt, one, false)) {
      queue_pcm(*n);
      ++stats_.concealed;
    }
  }
  if (auto n = decoder_.decode(packet, one, true)) {
    queue_pcm(*n);
    ++stats_.recovered;
  }
}

// An open runs on the worker; the packets meanwhile are decoded and queued,
// and one of them takes its result.
void Player::open_if_due(base::Instant now) {
  take_opened();
  if ((stream_ && !stream_->lost()) || now < next_open_ || opener_.busy()) {
    return;
  }
  next_open_ = base::saturating_add(now, 2s);
  opener_.close(std::move(stream_));
  opener_.open(out_);
  take_opened();  // done already when the worker has no thread of its own
}

void Player::take_opened() {
  auto opened = opener_.take();
  if (!opened) {
    return;
  }
  if (!*opened) {
    // A room without audio would otherwise repeat this every two seconds;
    // failures count as the same when the log would show the same text.
    if (std::string text = opened->error().text(); text != last_failure_) {
      base::log("media", fmt::format("no audio output: {}", text));
      last_failure_ = std::move(text);
    }
    return;
  }
  last_failure_.clear();
  stream_ = std::move((*opened)->stream);
  if ((*opened)->label != output_label_) {
    output_label_ = (*opened)->label;
    base::log("media", fmt::format("audio out on {}", output_label_));
  }
}

// Every dropout while packets flow raises the target (and restarts the calm
// period even at the ceiling); 20 s of calm lower it step by step.
void Player::adapt_target(bool contiguous, base::Instant now) {
  const std::uint64_t underruns = out_->underruns();
  bool changed = false;
  if (underruns != seen_underruns_) {
    seen_underruns_ = underruns;
    if (contiguous) {
      ++stats_.dropouts;
      target_ms_ = std::min(target_ms_ + 30, kMaxTarget);
      changed = true;
    }
  }
  if (!changed && target_ms_ > kMinTarget && now - target_set_at_ >= 20s) {
    target_ms_ = std::max(target_ms_ - 10, kMinTarget);
    changed = true;
  }
  if (changed) {
    target_set_at_ = now;
    out_->set_target_samples(samples_in(target_ms_));
  }
}

std::size_t Player::queue_pcm(std::size_t frames) {
  const auto q = out_->queue(std::span(pcm_).first(frames * codec_opus::kChannels),
                             samples_in(target_ms_ + 80), samples_in(target_ms_));
  stats_.trimmed += q.trimmed ? 1 : 0;
  return q.before;
}

void Player::clear() {
  expected_.reset();
  out_->clear();
}

PeriodStats Player::take_stats() { return std::exchange(stats_, PeriodStats{}); }

}  // namespace server::audio
