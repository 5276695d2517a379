// Real sender: python3-aiortc (VP8 and H.264, AES-CM SRTP, the old SCTP form,
// extension ids reused across sections).
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using media_types::codec::VideoCodec;

constexpr const char* kPython = "/usr/bin/python3";

Scenario aiortc(const std::string& name, VideoCodec codec, int videos) {
  Scenario s;
  s.name = "aiortc_" + name;
  s.argv = {kPython,    source_dir() + "/tests/e2e_media/peers/aiortc_sender.py",
            "--codec",  std::string(codec.name()),
            "--videos", std::to_string(videos),
            "--secs",   "7"};
  s.codec = codec;
  s.accepted = {VideoCodec::Vp8, VideoCodec::H264};
  s.videos = videos;
  s.hello = "hello from aiortc";
  // aiortc's H.264 encoder ignores picture loss indications.
  s.keyframe_on_pli = codec == VideoCodec::Vp8;
  return s;
}

TEST(E2eMediaAiortc, Vp8) {
  if (!have_program(kPython)) {
    GTEST_SKIP() << "no " << kPython;
  }
  auto run = run_scenario(aiortc("vp8", VideoCodec::Vp8, 1));
  EXPECT_EQ(run.totals.lost, 0u);
}

TEST(E2eMediaAiortc, H264TwoTracks) {
  if (!have_program(kPython)) {
    GTEST_SKIP() << "no " << kPython;
  }
  auto run = run_scenario(aiortc("h264_two_tracks", VideoCodec::H264, 2));
  EXPECT_EQ(run.totals.lost, 0u);
}

}  // namespace
}  // namespace e2e
