/*
 * Runs the real open path against SDL's disk driver, which writes the rendered sound to a file,
 * and measures the pitch of what arrived. SDL reads the driver settings from the environment when
 * its audio subsystem starts, so they are set before each open.
 */
#include "server/audio/output.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "server/audio/testing/out_probe.hpp"

namespace server::audio {
namespace {

using testing::OutProbe;

using namespace std::chrono_literals;

// Upward zero crossings per second of the left channel over its loud part.
double tone_hz(const std::vector<float>& stereo) {
  std::size_t first = 0, last = 0, crossings = 0, first_cross = 0, last_cross = 0;
  for (std::size_t i = 2; i < stereo.size(); i += 2) {
    if (std::abs(stereo[i]) > 0.1f) {
      first = first ? first : i;
      last = i;
    }
    if (stereo[i - 2] < 0 && stereo[i] >= 0 && first) {
      first_cross = first_cross ? first_cross : i;
      last_cross = i;
      ++crossings;
    }
  }
  (void)last;
  if (crossings < 2) {
    return 0;
  }
  // N crossings enclose N - 1 periods, and two samples make one frame.
  return double(crossings - 1) / (double(last_cross - first_cross) / 2 / 48000.0);
}

TEST(AudioOutput, RendersTheQueueToTheDeviceAtItsRate) {
  base::testing::TempDir dir;
  const auto file = dir.path() / "out.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "0", 1);  // write as fast as it can
  auto out = std::make_shared<Out>(std::make_shared<Volume>(100));
  std::vector<float> tone;
  for (int i = 0; i < 48000 / 2; ++i) {
    const float s = 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * i / 48000.0));
    tone.push_back(s);
    tone.push_back(s);
  }
  // Limit and target equal the tone's own length, so nothing is trimmed.
  out->queue(tone, tone.size(), tone.size());
  auto opened = open(out);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->label, "default device (2 ch, 48000 Hz)");
  // The device drains the queue on its own thread, and writes the last buffer
  // it took after the queue is already empty; wait for both with a generous limit.
  auto file_floats = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file, ec);
    return ec ? 0 : bytes / sizeof(float);
  };
  // At most 3,000 waits of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && (OutProbe::queued(*out) > 0 || file_floats() < tone.size()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(OutProbe::queued(*out), 0u);
  EXPECT_FALSE(opened->stream->lost());
  // Closes the device, so that the file is complete before it is read.
  opened->stream.reset();
  std::ifstream in(file, std::ios::binary);
  std::vector<float> written((std::filesystem::file_size(file)) / sizeof(float));
  in.read(reinterpret_cast<char*>(written.data()), std::streamsize(written.size() * 4));
  ASSERT_GE(written.size(), tone.size());
  // The queue starts far above its target, so drift correction plays up to 0.3% fast, about 441.3
  // Hz; the tolerance has to allow for that.
  EXPECT_NEAR(tone_hz(written), 440.0, 2.0);
}

// Needs the subsystem to be down beforehand: if it were running, SDL would only count another user
// and ignore the driver name.
TEST(AudioOutput, AMissingDriverIsAnError) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  auto opened = open(std::make_shared<Out>(std::make_shared<Volume>(100)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Error::Kind::Subsystem);
  EXPECT_FALSE(opened.error().text().empty());
}

}  // namespace
}  // namespace server::audio
