/*
 * Checks the whole statistics line character by character, once with all its parts and once for a
 * quiet period, and then the median alone.
 */
#include "server/media/stats.hpp"

#include <gtest/gtest.h>

namespace server::media {
namespace {

using namespace std::chrono_literals;

TEST(StatsLine, PrintsVideoRegionAndAudioParts) {
  Period p;
  p.elapsed_s = 10.0;
  p.decode_total = 36ms;
  p.main_frames = 300;
  p.region_frames = 60;
  p.main_size = {1920, 1080};
  p.region_size = {640, 360};
  // Out of order on purpose of the check: sorted they are 10, 20, 30, 40, so index 2 gives the
  // median 30 and the last element the maximum 40.
  p.capture_delays = {40, 10, 30, 20};
  // Filled by position: the first five appear in the line as frames in, lost, skipped, keyframe
  // requests and retransmits; the sixth isn't printed.
  p.counters = {360, 2, 5, 1, 7, 500};
  // Exactly halfway between two integers, so formatting without decimals rounds to the even one
  // and prints 12.
  p.delay_ms = 12.5;
  p.late = 3;
  p.dropped = 4;
  AudioPeriod a;
  a.stats.packets = 500;
  a.stats.concealed = 1;
  a.stats.recovered = 2;
  a.stats.trimmed = 3;
  a.stats.dropouts = 4;
  a.stats.capture_play = {70.4, 60.2, 80.9};
  a.target_ms = 90;
  EXPECT_EQ(stats_text(p, a),
            "1920x1080 fps=30.0 video-track 640x360 fps=6.0 decode avg=0.1ms "
            "frames-in=360 lost=2 skipped=5 keyframe-requests=1 retransmits-in=7 "
            "capture->decode median=30ms max=40ms (includes clock offset across PCs) "
            "playout=12ms late=3 dropped=4; audio packets=500 concealed=1 recovered=2 trimmed=3 "
            "dropouts=4 buffer=90ms capture->play median=70ms");
}

TEST(StatsLine, QuietPeriodsPrintZeroRatesAndNaN) {
  Period p;
  p.elapsed_s = 10.2;
  p.main_size = {1280, 720};
  AudioPeriod silent;  // a player without packets adds nothing
  silent.target_ms = 60;
  EXPECT_EQ(stats_text(p, silent),
            "1280x720 fps=0.0 decode avg=0.0ms frames-in=0 lost=0 skipped=0 "
            "keyframe-requests=0 retransmits-in=0 capture->decode median=NaNms max=NaNms "
            "(includes clock offset across PCs) playout=0ms late=0 dropped=0");
  // Packets without capture times: the audio part is printed, but its median has no samples to
  // work from.
  AudioPeriod unstamped;
  unstamped.stats.packets = 3;
  EXPECT_TRUE(stats_text(p, unstamped).ends_with("capture->play median=NaNms"));
}

TEST(StatsLine, MedianIsTheUpperMiddle) {
  std::vector<double> even{4, 1, 3, 2};
  EXPECT_EQ(median(even), 3);
  std::vector<double> odd{5, 1, 3};
  EXPECT_EQ(median(odd), 3);
}

}  // namespace
}  // namespace server::media
