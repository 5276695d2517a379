// Real sender: libwebrtc through npm @roamhq/wrtc (VP8, data channel).
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using media_types::codec::VideoCodec;

TEST(E2eMediaWrtc, Vp8WithControlChannel) {
  if (!have_program("node") ||
      access((source_dir() + "/tests/peers/node_modules/@roamhq/wrtc").c_str(), F_OK) != 0) {
    GTEST_SKIP() << "no node or @roamhq/wrtc (npm ci in tests/peers)";
  }
  Scenario s;
  s.name = "wrtc_vp8";
  s.argv = {"node", source_dir() + "/tests/e2e_media/peers/wrtc_sender.js", "--secs", "7"};
  s.codec = VideoCodec::Vp8;
  // wrtc offers no H.264; the room's second choice is taken.
  s.accepted = {VideoCodec::H264, VideoCodec::Vp8};
  s.hello = "hello from wrtc";
  auto run = run_scenario(s);
  ASSERT_TRUE(run.stats);
  EXPECT_GE((*run.stats)["keyframes"].get<int>(), 2);
}

}  // namespace
}  // namespace e2e
