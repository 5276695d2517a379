/*
 * Reduces one period's counts and samples to a line of text: frame counts become rates over the
 * elapsed time, and delays a median and a maximum. A value without samples travels as NaN from
 * median() through fixed() into the line, so it can't be mistaken for a delay of zero.
 */
#include "server/media/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace server::media {
namespace {

// Fixed decimals; NaN as "NaN" (fmt writes "nan").
std::string fixed(double v, int decimals) {
  if (std::isnan(v)) {
    return "NaN";
  }
  return fmt::format("{:.{}f}", v, decimals);
}

}  // namespace

double median(std::vector<double>& values) {
  if (values.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string stats_text(Period p, std::optional<AudioPeriod> audio) {
  // Has to come before the maximum is read: median() sorts in place, which makes back() the
  // largest delay. `p` is a copy, so the caller's samples keep their order.
  const double med = median(p.capture_delays);
  const double max =
      p.capture_delays.empty() ? std::numeric_limits<double>::quiet_NaN() : p.capture_delays.back();
  std::string region;
  if (p.region_frames != 0) {
    region = fmt::format(" video-track {}x{} fps={}", p.region_size.first, p.region_size.second,
                         fixed(double(p.region_frames) / p.elapsed_s, 1));
  }
  // The average covers the frames of both tracks. Counting at least one frame keeps a period
  // without any from dividing by zero.
  const double decode_ms = std::chrono::duration<double, std::milli>(p.decode_total).count() /
                           double(std::max<std::uint64_t>(1, p.main_frames + p.region_frames));
  const auto& c = p.counters;
  std::string line = fmt::format(
      "{}x{} fps={}{} decode avg={}ms frames-in={} lost={} skipped={} "
      "keyframe-requests={} retransmits-in={} capture->decode median={}ms max={}ms (includes "
      "clock offset across PCs) playout={}ms late={} dropped={}",
      p.main_size.first, p.main_size.second, fixed(double(p.main_frames) / p.elapsed_s, 1), region,
      fixed(decode_ms, 1), c.frames_in, c.lost, c.skipped, c.keyframe_requests, c.retransmits_in,
      fixed(med, 0), fixed(max, 0), fixed(p.delay_ms, 0), p.late, p.dropped);
  if (audio && audio->stats.packets != 0) {
    auto& a = audio->stats;
    line += fmt::format(
        "; audio packets={} concealed={} recovered={} trimmed={} dropouts={} buffer={}ms "
        "capture->play median={}ms",
        a.packets, a.concealed, a.recovered, a.trimmed, a.dropouts, audio->target_ms,
        fixed(median(a.capture_play), 0));
  }
  return line;
}

}  // namespace server::media
