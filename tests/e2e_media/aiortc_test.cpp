// Real sender: python3-aiortc (VP8 and H.264, AES-CM SRTP, the old SCTP form,
// extension ids reused across sections).
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using media_types::codec::VideoCodec;

constexpr const char* kPython = "/usr/bin/python3";

struct AiortcCase {
  const char* name;
  VideoCodec codec;
  int videos;
  bool keyframe_on_pli;  // aiortc's H.264 encoder ignores PLI
};

class Aiortc : public ::testing::TestWithParam<AiortcCase> {};

TEST_P(Aiortc, SendsFramesAudioAndControlTextAndAnswersPli) {
  const auto& c = GetParam();
  if (!have_program(kPython)) GTEST_SKIP() << "no " << kPython;
  auto receiver = Receiver::bind_on(transport::rtc::SocketAddr{transport::rtc::IpAddr::v4(0, 0, 0, 0), 0});
  ASSERT_TRUE(receiver) << receiver.error().to_string();
  PeerProcess peer({kPython, source_dir() + "/tests/e2e_media/peers/aiortc_sender.py", "--codec",
                    std::string(c.codec.name()), "--videos", std::to_string(c.videos), "--secs", "7"},
                   log_path(std::string("aiortc_") + c.name));
  auto offer = peer.read(20s);
  ASSERT_TRUE(offer && offer->contains("offer")) << "no offer; see " << log_path(std::string("aiortc_") + c.name);
  const VideoCodec accepted[] = {VideoCodec::Vp8, VideoCodec::H264};
  auto started = receiver->start((*offer)["offer"].get<std::string>(), transport::rtc::IpAddr::v4(127, 0, 0, 1),
                                 accepted);
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(started->second, c.codec);
  EXPECT_EQ(receiver->video_tracks(), std::size_t(c.videos));
  peer.write({{"answer", started->first}});

  Session run;
  pump(*receiver, peer, run, 6s, [&](const Session& r) {
    bool frames = true;
    for (int t = 0; t < c.videos; ++t) frames = frames && r.video(std::size_t(t)).size() >= 20;
    return frames && !r.texts().empty() && r.count<RecvEvent::ChannelOpen>() > 0;
  });
  ASSERT_EQ(run.count<RecvEvent::Connected>(), 1u);
  ASSERT_EQ(run.count<RecvEvent::ChannelOpen>(), 1u);
  EXPECT_EQ(run.texts(), std::vector<std::string>{"hello from aiortc"});
  for (int t = 0; t < c.videos; ++t) {
    auto frames = run.video(std::size_t(t));
    ASSERT_GE(frames.size(), 20u) << "track " << t;
    EXPECT_TRUE(frames.front()->keyframe);
    EXPECT_FALSE(frames.front()->data->empty());
  }
  EXPECT_GT(run.count<RecvEvent::Audio>(), 10u);
  EXPECT_TRUE(receiver->channel_send("pong from the room"));

  // A decoding error on track 0: frames wait for a keyframe, which we ask for.
  receiver->need_keyframe(0);
  const std::size_t mark = run.events.size();
  pump(*receiver, peer, run, 4s, [&](const Session& r) {
    for (std::size_t i = mark; i < r.events.size(); ++i)
      if (auto* v = std::get_if<RecvEvent::Video>(&r.events[i].value); v && v->track == 0 && v->keyframe) return true;
    return !c.keyframe_on_pli && r.totals.keyframe_requests > 0;
  });
  EXPECT_GE(run.totals.keyframe_requests, 1u);
  if (c.keyframe_on_pli) {
    bool keyframe = false;
    for (std::size_t i = mark; i < run.events.size(); ++i)
      if (auto* v = std::get_if<RecvEvent::Video>(&run.events[i].value); v && v->track == 0)
        keyframe = keyframe || v->keyframe;
    EXPECT_TRUE(keyframe) << "no keyframe after the request";
  }

  pump(*receiver, peer, run, 8s, [](const Session& r) { return r.stats.has_value(); });
  ASSERT_TRUE(run.stats) << "peer printed no stats";
  EXPECT_GE((*run.stats)["pli"].get<int>(), 1);
  EXPECT_TRUE(run.peer_said("dc", "pong from the room"));
  EXPECT_EQ(run.totals.lost, 0u);
  receiver->stop();
}

INSTANTIATE_TEST_SUITE_P(E2eMedia, Aiortc,
                         ::testing::Values(AiortcCase{"vp8", VideoCodec::Vp8, 1, true},
                                           AiortcCase{"h264_two_tracks", VideoCodec::H264, 2, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace e2e
