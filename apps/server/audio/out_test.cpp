/*
 * Checks rendering and queueing of sound without a device, by calling render directly and
 * comparing exact sample values. A test queues interleaved stereo floats, renders into a buffer
 * with a RenderState that holds the device's channel count and rate, then looks at the buffer and,
 * through OutProbe, at the queue. Playback starts only once the queue holds its target, 5,760
 * samples unless a test sets another, so each test must queue that much before it can expect
 * sound.
 */
#include "server/audio/out.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "server/audio/testing/out_probe.hpp"

namespace server::audio {
namespace {

using testing::OutProbe;

// The volume stands before the output because members are initialised in order and the output is
// built from it. Both share the one object, so a test can change the gain after construction.
struct Fixture {
  std::shared_ptr<Volume> volume = std::make_shared<Volume>(100);
  Out out{volume};

  // Queues `frames` stereo frames of (left, right).
  void fill(std::size_t frames, float left, float right) {
    std::vector<float> pcm;
    for (std::size_t i = 0; i < frames; ++i) {
      pcm.push_back(left);
      pcm.push_back(right);
    }
    // The limit of a million samples is far above what the tests queue, so filling never trims.
    out.queue(pcm, 1'000'000, 1'000'000);
  }
};

TEST(AudioRender, WaitsForTheTargetBeforePlaying) {
  Fixture f;
  f.fill(2879, 0.5f, 0.5f);  // 5,758 samples: two short of 60 ms
  RenderState st(2, 48000);
  std::vector<float> buf(64, 1.0f);
  f.out.render(st, std::span(buf));
  EXPECT_FALSE(OutProbe::playing(f.out));
  EXPECT_EQ(buf, std::vector<float>(64, 0.0f));
  EXPECT_EQ(OutProbe::queued(f.out), 5758u);
  f.fill(1, 0.5f, 0.5f);
  f.out.render(st, std::span(buf));
  EXPECT_TRUE(OutProbe::playing(f.out));
  // Two frames of start-up, then the queued level.
  EXPECT_FLOAT_EQ(buf[4], 0.5f);
  EXPECT_FLOAT_EQ(buf[63], 0.5f);
}

TEST(AudioRender, InterpolatesLinearlyAtTheDeviceRate) {
  Fixture f;
  // A target of 4 samples lets the 16 queued ones start playback at once.
  f.out.set_target_samples(4);
  std::vector<float> ramp;
  for (int i = 0; i < 8; ++i) {
    ramp.push_back(float(i));
    ramp.push_back(-float(i));
  }
  f.out.queue(ramp, 100, 100);
  RenderState st(2, 24000);  // base step 2: every other queued frame
  EXPECT_DOUBLE_EQ(st.base_step, 2.0);
  std::vector<float> buf(8);
  f.out.render(st, std::span(buf));
  // Frame k shows queued frame 2k - 2 (the first frame is the silent start).
  EXPECT_EQ(buf, (std::vector<float>{0, 0, 0, 0, 2, -2, 4, -4}));

  Fixture g;
  g.out.set_target_samples(4);
  g.out.queue(ramp, 100, 100);
  // Output frame k shows queued frame step * k - 2, so here frame 5 falls on 0.5 and frame 7 on
  // 1.5. Frames up to 4 lie at or before queued frame 0, which is itself zero.
  RenderState half(2, 96000);  // step 0.5: halfway points in between
  std::vector<float> fine(16);
  g.out.render(half, std::span(fine));
  EXPECT_EQ(fine,
            (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, -0.5f, 1, -1, 1.5f, -1.5f}));
}

// Deviations of up to 1,440 samples from this target leave the step alone, and only the excess
// counts: 2,000 over gives 560 / 5,760 of the 0.3% maximum. At 40,000 over, the ratio would exceed
// one and is capped. A zero target gives no correction, as there is nothing to divide by.
TEST(AudioRender, StepCorrectsDriftOutsideTheDeadBand) {
  const double base = 48000.0 / 44100.0;
  struct Case {
    std::size_t queued, target;
    double factor;
  } cases[] = {
      {5760 + 2000, 5760, 1 + 0.003 * (560.0 / 5760)},
      {5760 - 2000, 5760, 1 - 0.003 * (560.0 / 5760)},
      {5760 + 1440, 5760, 1.0},
      {5760 + 40000, 5760, 1.003},
      {0, 5760, 1 - 0.003 * (4320.0 / 5760)},
      {3000, 0, 1.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.queued << " over " << c.target);
    EXPECT_NEAR(drift_step(base, c.queued, c.target), base * c.factor, 1e-12);
  }
}

TEST(AudioRender, MapsStereoOntoTheDeviceChannels) {
  struct Case {
    std::size_t channels;
    std::vector<float> frame;
  } cases[] = {
      {1, {0.4f}},
      {2, {0.6f, 0.2f}},
      {4, {0.6f, 0.2f, 0, 0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.channels);
    Fixture f;
    f.fill(2880, 0.6f, 0.2f);
    RenderState st(c.channels, 48000);
    // The fill value of 9 shows that channels beyond the first two are really written as silence.
    // Mono gets the mean of both sides, (0.6 + 0.2) / 2 = 0.4.
    std::vector<float> buf(c.channels * 4, 9.0f);
    f.out.render(st, std::span(buf));
    // Only the last of four frames is compared, since the first two are start-up.
    EXPECT_EQ(std::vector<float>(buf.end() - std::ptrdiff_t(c.channels), buf.end()), c.frame);
  }
}

TEST(AudioRender, AppliesTheVolumeCappedAtFull) {
  for (auto [volume, gain] : {std::pair{150, 1.0f}, {100, 1.0f}, {50, 0.5f}, {0, 0.0f}}) {
    SCOPED_TRACE(volume);
    Fixture f;
    f.volume->store(std::uint8_t(volume));
    f.fill(2880, 0.8f, 0.8f);
    RenderState st(2, 48000);
    std::vector<float> buf(16);
    f.out.render(st, std::span(buf));
    EXPECT_FLOAT_EQ(buf[15], 0.8f * gain);
    // Eight output frames at step 1 take seven queued frames, 14 samples, because the first frame
    // is the silent start.
    EXPECT_EQ(OutProbe::queued(f.out), 5760u - 14);  // drains at any volume
  }
}

TEST(AudioRender, SixteenBitSamplesAreClampedAndTruncated) {
  Fixture f;
  f.fill(2880, 1.2f, -1.0f);
  RenderState st(2, 48000);
  std::vector<std::int16_t> buf(8);
  f.out.render(st, std::span(buf));
  // The scale is 32,767 on both sides, so -1.0 becomes -32,767 and not -32,768, while 1.2 is
  // clamped to full scale before conversion.
  EXPECT_EQ(buf[6], 32767);
  EXPECT_EQ(buf[7], -32767);

  Fixture g;
  g.fill(2880, 0.5f, -0.00002f);
  RenderState fresh(2, 48000);
  std::vector<std::int16_t> half(8);
  g.out.render(fresh, std::span(half));
  EXPECT_EQ(half[6], 16383);  // 16,383.5 truncated
  EXPECT_EQ(half[7], 0);      // -0.65 truncated toward zero
}

TEST(AudioRender, AnUnderrunStopsPlaybackOnceAndFadesToSilence) {
  Fixture f;
  f.out.set_target_samples(6);
  f.fill(3, 1.0f, 1.0f);
  // Seven samples make three whole frames and one left over. The leftover can't form a frame, and
  // the underrun must discard it, or the queue would never read as empty.
  f.out.queue(std::vector<float>{1.0f}, 100, 100);  // a stray single sample
  RenderState st(1, 96000);                         // step 0.5
  std::vector<float> buf(16);
  f.out.render(st, std::span(buf));
  EXPECT_FALSE(OutProbe::playing(f.out));
  EXPECT_EQ(f.out.underruns(), 1u);
  EXPECT_EQ(OutProbe::queued(f.out), 0u);
  // At step 0.5, output frame 8 falls on queued frame 2, the last one, and frame 9 lies halfway
  // between it and silence.
  EXPECT_FLOAT_EQ(buf[8], 1.0f);   // last queued frame
  EXPECT_FLOAT_EQ(buf[9], 0.5f);   // halfway to silence
  EXPECT_FLOAT_EQ(buf[15], 0.0f);  // silence for the rest
  f.out.render(st, std::span(buf));
  EXPECT_EQ(f.out.underruns(), 1u);  // waits for the target again
  EXPECT_EQ(buf, std::vector<float>(16, 0.0f));
}

TEST(AudioQueue, TrimsToTheTargetOnlyPastTheLimit) {
  struct Case {
    std::size_t queued;
    std::size_t after;
    // The second block adds 1,920 samples: 11,520 becomes exactly 13,440, which is still allowed,
    // while 12,000 becomes 13,920 and is cut to the 5,760 target.
    bool trimmed;
  } cases[] = {{7000, 8920, false}, {11520, 13440, false}, {12000, 5760, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.queued);
    Fixture f;
    f.out.queue(std::vector<float>(c.queued), 1'000'000, 0);
    const auto q = f.out.queue(std::vector<float>(1920, 1.0f), 13440, 5760);
    // The length reported is the one before the new block was added, even when the queue was
    // trimmed.
    EXPECT_EQ(q.before, c.queued);
    EXPECT_EQ(q.trimmed, c.trimmed);
    EXPECT_EQ(OutProbe::queued(f.out), c.after);
  }
}

TEST(AudioQueue, ClearDiscardsAndStopsPlaying) {
  Fixture f;
  f.fill(3000, 0.1f, 0.1f);
  RenderState st(2, 48000);
  std::vector<float> buf(4);
  // A render is needed first, because queueing alone doesn't start playback and clear would have
  // nothing to stop.
  f.out.render(st, std::span(buf));
  ASSERT_TRUE(OutProbe::playing(f.out));
  f.out.clear();
  EXPECT_FALSE(OutProbe::playing(f.out));
  EXPECT_EQ(OutProbe::queued(f.out), 0u);
}

}  // namespace
}  // namespace server::audio
