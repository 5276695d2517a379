// Real sender: headless Chromium (VP8 and H.264, AES-GCM SRTP, data channel
// "control", a second video track).
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using media_types::codec::VideoCodec;

Scenario chromium(const std::string& name, VideoCodec codec, int videos) {
  Scenario s;
  s.name = "chromium_" + name;
  // run_scenario waits for the stats line after its other checks, so the sender has to print one
  // before its pump gives up at 20 s.
  s.argv = {"node",     source_dir() + "/tests/e2e_media/peers/chromium_sender.js",
            "--codec",  std::string(codec.name()),
            "--videos", std::to_string(videos),
            "--secs",   "8"};
  s.codec = codec;
  s.accepted = {VideoCodec::Vp8, VideoCodec::H264};
  // run_scenario hands this list to the receiver and then expects the negotiated codec to equal
  // s.codec, so the codec under test goes first.
  if (codec == VideoCodec::H264) {
    s.accepted = {VideoCodec::H264, VideoCodec::Vp8};
  }
  s.videos = videos;
  s.hello = "hello from chromium";
  // audio and keyframe_on_pli keep their default of true, so more than 10 audio events and a
  // keyframe after the request are expected too.
  return s;
}

TEST(E2eMediaChromium, Vp8WithAudioAndControlChannel) {
  if (!have_chromium()) {
    GTEST_SKIP() << "no chromium, node or playwright-core (npm ci in tests/peers)";
  }
  auto run = run_scenario(chromium("vp8", VideoCodec::Vp8, 1));
  // A scenario that fails early still returns a session, with stats unset; the assertion stops the
  // test before they are dereferenced.
  ASSERT_TRUE(run.stats);
  EXPECT_NE((*run.stats)["srtp"].get<std::string>().find("GCM"), std::string::npos) << *run.stats;
  EXPECT_GE((*run.stats)["keyframes"].get<int>(), 2);
}

TEST(E2eMediaChromium, H264TwoTracks) {
  if (!have_chromium()) {
    GTEST_SKIP() << "no chromium, node or playwright-core (npm ci in tests/peers)";
  }
  auto run = run_scenario(chromium("h264_two_tracks", VideoCodec::H264, 2));
  ASSERT_TRUE(run.stats);
  EXPECT_NE((*run.stats)["srtp"].get<std::string>().find("GCM"), std::string::npos) << *run.stats;
  // Chromium carries absolute capture time once it is negotiated.
  auto frames = run.video(1);
  // Tracks count from 0, so this is the second one; back() needs a non-empty vector.
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back()->capture.has_value());
}

}  // namespace
}  // namespace e2e
