#pragma once
// The "media stats: " line printed every 10 seconds during a session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "server/audio/player.hpp"
#include "transport/receiver.hpp"

namespace server::media {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// One statistics period of the media thread.
struct Period {
  double elapsed_s = 0;
  base::Duration decode_total{};
  std::uint64_t main_frames = 0, region_frames = 0;
  Size main_size{0, 0}, region_size{0, 0};
  std::vector<double> capture_delays;  // ms, main-track frames with a capture time
  transport::recv::Counters counters;
  double delay_ms = 0;  // the schedule's pacing delay
  std::uint64_t late = 0, dropped = 0;
};

struct AudioPeriod {
  audio::PeriodStats stats;
  std::uint32_t target_ms = 0;
};

// The element at count / 2 of the sorted values (the upper middle of an even
// count), or NaN when there are none. Sorts `values`.
double median(std::vector<double>& values);

// The component the statistics line is logged under: "media stats: ...".
inline constexpr std::string_view kStatsComponent = "media stats";

// The line's text after its component; the audio part only when packets arrived.
std::string stats_text(Period p, std::optional<AudioPeriod> audio);

}  // namespace server::media
