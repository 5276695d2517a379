#include "server/audio/player.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.hpp"
#include "codec/testing/tone.hpp"
#include "server/audio/testing/no_thread.hpp"
#include "server/audio/testing/out_probe.hpp"
#include "server/audio/testing/slow_open.hpp"

namespace server::audio {
namespace {

using testing::OutProbe;

using namespace std::chrono_literals;
using codec_opus::testing::tone_packets;

class FakeOutput final : public Output {
 public:
  explicit FakeOutput(std::shared_ptr<bool> lost) : lost_(std::move(lost)) {}
  bool lost() const override { return *lost_; }

 private:
  std::shared_ptr<bool> lost_;
};

// A player on a fake clock whose output opens as the test says.
struct Rig {
  base::FakeClock clock;
  base::testing::LogCapture log;
  std::vector<std::expected<std::string, Error>> opens;  // labels or failures, in turn
  std::size_t attempts = 0;
  std::shared_ptr<bool> lost = std::make_shared<bool>(false);
  std::unique_ptr<Player> player;

  // Each open ends within the packet that asks for it.
  Rig() {
    PlayerDeps deps = common();
    deps.start_thread = testing::no_thread();
    deps.open = [this](std::shared_ptr<Out>) -> std::expected<Opened, Error> {
      auto next = attempts < opens.size() ? opens[attempts] : opens.back();
      ++attempts;
      if (!next) {
        return std::unexpected(next.error());
      }
      *lost = false;
      return Opened{std::make_unique<FakeOutput>(lost), *next};
    };
    opens = {std::string("Speakers (2 ch, 48000 Hz)")};
    player = std::move(*Player::create(std::make_shared<Volume>(100), std::move(deps)));
  }

  // Opens with `open` on the output's own thread, as the program does.
  explicit Rig(Opener open) {
    PlayerDeps deps = common();
    deps.open = std::move(open);
    player = std::move(*Player::create(std::make_shared<Volume>(100), std::move(deps)));
  }

  PlayerDeps common() {
    PlayerDeps deps;
    deps.clock = &clock;
    return deps;
  }
};

TEST(AudioPlayer, FirstPacketOpensTheOutputAndDecodesWithoutRepair) {
  Rig r;
  auto packets = tone_packets(960, 1);
  r.player->handle(packets[0], 123456789, std::nullopt);
  EXPECT_EQ(r.log.lines(),
            std::vector<std::string>{"media: audio out on Speakers (2 ch, 48000 Hz)"});
  EXPECT_EQ(OutProbe::queued(OutProbe::out(*r.player)), 1920u);
  auto s = r.player->take_stats();
  EXPECT_EQ(s.packets, 1u);
  EXPECT_EQ(s.concealed + s.recovered, 0u);
}

TEST(AudioPlayer, RepairsGapsByConcealmentAndRedundancy) {
  struct Case {
    std::uint64_t gap;
    std::uint64_t concealed, recovered;
  } cases[] = {{0, 0, 0}, {960, 0, 1}, {1920, 1, 1}, {2880, 2, 1}, {3840, 0, 0}, {500, 0, 0}};
  auto packets = tone_packets(960, 2);
  for (auto& c : cases) {
    SCOPED_TRACE(c.gap);
    Rig r;
    r.player->handle(packets[0], 1000, std::nullopt);
    r.player->handle(packets[1], 1000 + 960 + c.gap, std::nullopt);
    auto s = r.player->take_stats();
    EXPECT_EQ(s.concealed, c.concealed);
    EXPECT_EQ(s.recovered, c.recovered);
    EXPECT_EQ(OutProbe::queued(OutProbe::out(*r.player)), 1920 * (2 + c.concealed + c.recovered));
  }
}

TEST(AudioPlayer, DropsALatePacketAndKeepsItsPlace) {
  Rig r;
  auto packets = tone_packets(960, 3);
  r.player->handle(packets[0], 960, std::nullopt);
  r.player->handle(packets[1], 0, std::nullopt);  // before the expected time
  EXPECT_EQ(OutProbe::queued(OutProbe::out(*r.player)), 1920u);
  r.player->handle(packets[2], 1920, std::nullopt);  // still contiguous: no repair
  auto s = r.player->take_stats();
  EXPECT_EQ(s.packets, 3u);
  EXPECT_EQ(s.concealed + s.recovered, 0u);
  EXPECT_EQ(OutProbe::queued(OutProbe::out(*r.player)), 3840u);
}

TEST(AudioPlayer, QueuesEveryPacketDurationByWhatItHolds) {
  for (int frames : {120, 240, 480, 1920, 2880, 5760}) {
    SCOPED_TRACE(frames);
    Rig r;
    auto packets = tone_packets(frames, 3);
    std::uint64_t t = 0;
    std::size_t before = 0;
    for (auto& p : packets) {
      r.player->handle(p, t, std::nullopt);
      t += std::uint64_t(frames);
      const std::size_t now = OutProbe::queued(OutProbe::out(*r.player));
      // Each packet adds its own length unless the trim cut the queue back.
      if (now > before) {
        EXPECT_EQ(now - before, std::size_t(frames) * 2);
      }
      before = now;
    }
    auto s = r.player->take_stats();
    EXPECT_EQ(s.packets, 3u);
    EXPECT_EQ(s.concealed + s.recovered, 0u);
  }
}

// Plays the queue dry so that the output counts an underrun.
void underrun(Out& out) {
  RenderState st(2, 48000);
  std::vector<float> buf(2 * 20000);
  out.render(st, std::span(buf));
}

TEST(AudioPlayer, UnderrunsRaiseTheTargetAndCalmLowersIt) {
  Rig r;
  auto packets = tone_packets(960, 40);
  std::uint64_t t = 0;
  std::size_t i = 0;
  auto next = [&](bool contiguous = true) {
    t += contiguous ? 960 : 96000;
    r.player->handle(packets[i++ % packets.size()], t, std::nullopt);
  };
  next();
  for (std::uint32_t want : {90u, 120u, 150u, 150u}) {
    for (int k = 0; k < 9; ++k) {
      next();  // at least the target, so that the output plays
    }
    underrun(OutProbe::out(*r.player));
    next();
    EXPECT_EQ(r.player->target_ms(), want);
    EXPECT_EQ(OutProbe::target_samples(OutProbe::out(*r.player)), std::size_t(want) * 96);
  }
  EXPECT_EQ(r.player->take_stats().dropouts, 4u);

  // An underrun seen on a packet after a long gap doesn't count.
  for (int k = 0; k < 17; ++k) {
    next();
  }
  underrun(OutProbe::out(*r.player));
  next(false);
  EXPECT_EQ(r.player->target_ms(), 150u);
  EXPECT_EQ(r.player->take_stats().dropouts, 0u);

  for (std::uint32_t want : {140u, 130u, 120u, 110u, 100u, 90u, 80u, 70u, 60u, 60u}) {
    r.clock.advance(19s);
    next();
    r.clock.advance(1s);
    next();
    EXPECT_EQ(r.player->target_ms(), want);
  }
}

TEST(AudioPlayer, ReportsAMissingOutputOnlyWhenItsTextChanges) {
  Rig r;
  r.opens = {std::unexpected(Error{Error::Kind::NoDevice, {}}),
             std::unexpected(Error{Error::Kind::NoDevice, {}}),
             std::unexpected(Error{Error::Kind::Device, "Audio subsystem is not initialized"}),
             std::string("Speakers (2 ch, 48000 Hz)")};
  auto packets = tone_packets(960, 4);
  std::uint64_t t = 0;
  for (auto& p : packets) {
    r.player->handle(p, t += 960, std::nullopt);
    r.clock.advance(2s);
  }
  EXPECT_EQ(r.attempts, 4u);
  EXPECT_EQ(r.log.lines(),
            (std::vector<std::string>{"media: no audio output: no output device",
                                      "media: no audio output: Audio subsystem is not initialized",
                                      "media: audio out on Speakers (2 ch, 48000 Hz)"}));
  EXPECT_EQ(OutProbe::queued(OutProbe::out(*r.player)), 4u * 1920);  // decoded and queued meanwhile
}

TEST(AudioPlayer, ReopensALostOutputAfterTwoSeconds) {
  Rig r;
  r.opens = {std::string("Speakers (2 ch, 48000 Hz)"), std::string("Speakers (2 ch, 48000 Hz)"),
             std::string("Headset (1 ch, 16000 Hz)")};
  auto packets = tone_packets(960, 6);
  r.player->handle(packets[0], 0, std::nullopt);
  *r.lost = true;
  r.player->handle(packets[1], 960, std::nullopt);  // too soon
  EXPECT_EQ(r.attempts, 1u);
  r.clock.advance(2s);
  r.player->handle(packets[2], 1920, std::nullopt);
  EXPECT_EQ(r.attempts, 2u);
  *r.lost = true;
  r.clock.advance(2s);
  r.player->handle(packets[3], 2880, std::nullopt);
  EXPECT_EQ(r.attempts, 3u);
  EXPECT_EQ(r.log.lines(),
            (std::vector<std::string>{"media: audio out on Speakers (2 ch, 48000 Hz)",
                                      "media: audio out on Headset (1 ch, 16000 Hz)"}));
}

// An empty payload holds no duration of its own: it is concealed as one
// usual 20 ms packet, never as the longest one the buffer could take.
TEST(AudioPlayer, AnEmptyPacketIsConcealedAsTwentyMilliseconds) {
  Rig r;
  auto packets = tone_packets(960, 1);
  r.player->handle(packets[0], 0, std::nullopt);
  r.player->handle({}, 960, std::nullopt);
  EXPECT_EQ(OutProbe::queued(OutProbe::out(*r.player)), 2u * 1920);
}

TEST(AudioPlayer, CaptureToPlayCountsTheQueueAhead) {
  Rig r;
  auto packets = tone_packets(960, 2);
  r.player->handle(packets[0], 0, r.clock.wall() - 30ms);
  r.player->handle(packets[1], 960, r.clock.wall() + 5ms);  // sender clock ahead
  auto s = r.player->take_stats();
  ASSERT_EQ(s.capture_play.size(), 2u);
  EXPECT_DOUBLE_EQ(s.capture_play[0], 30.0);
  EXPECT_DOUBLE_EQ(s.capture_play[1], 20.0);  // 1,920 samples ahead of it
}

TEST(AudioPlayer, ClearForgetsThePositionAndTheQueue) {
  Rig r;
  auto packets = tone_packets(960, 2);
  r.player->handle(packets[0], 0, std::nullopt);
  r.player->clear();
  EXPECT_EQ(OutProbe::queued(OutProbe::out(*r.player)), 0u);
  r.player->handle(packets[1], 2880, std::nullopt);  // a new start: no repair
  auto s = r.player->take_stats();
  EXPECT_EQ(s.concealed + s.recovered, 0u);
}

// A device that takes its time to open (or to fail) holds up no packet: three
// seconds of them are decoded and queued meanwhile, and no second open starts
// while the first runs. A later packet says how it went.
TEST(AudioPlayer, PacketsGoOnWhileTheOutputOpens) {
  testing::SlowOpen slow;
  Rig r(slow.opener());
  auto packets = tone_packets(960, 151);
  std::uint64_t t = 0;
  r.player->handle(packets[0], t, std::nullopt);
  ASSERT_TRUE(slow.wait_started());
  for (std::size_t i = 1; i < 150; ++i) {
    r.clock.advance(20ms);
    r.player->handle(packets[i], t += 960, std::nullopt);
  }
  EXPECT_FALSE(slow.gave_up()) << "a packet waited for the output to open";
  EXPECT_EQ(slow.started(), 1);
  EXPECT_EQ(r.player->take_stats().packets, 150u);
  EXPECT_GT(OutProbe::queued(OutProbe::out(*r.player)), 0u);
  EXPECT_THAT(r.log.lines(), ::testing::IsEmpty());

  slow.release();
  ASSERT_TRUE(testing::eventually([&] {
    r.player->handle(packets[150], t += 960, std::nullopt);
    return !r.log.lines().empty();
  }));
  EXPECT_EQ(r.log.lines(), std::vector<std::string>{"media: no audio output: no output device"});
}

}  // namespace
}  // namespace server::audio
