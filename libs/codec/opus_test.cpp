#include "codec/opus.hpp"

#include <opus.h>

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace codec_opus {
namespace {

// A 1 kHz stereo tone cut into packets of `frames` per channel.
std::vector<std::vector<std::uint8_t>> tone_packets(int frames, int count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &err);
  EXPECT_EQ(err, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<float> pcm(std::size_t(frames) * 2);
  long t = 0;
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < frames; ++i, ++t) {
      const float s = 0.5f * float(std::sin(2 * std::numbers::pi * 1000.0 * double(t) / kRate));
      pcm[2 * i] = s;
      pcm[2 * i + 1] = s;
    }
    std::vector<std::uint8_t> packet(4000);
    const int n = opus_encode_float(enc, pcm.data(), frames, packet.data(), 4000);
    EXPECT_GT(n, 0);
    packet.resize(std::size_t(std::max(n, 0)));
    out.push_back(std::move(packet));
  }
  opus_encoder_destroy(enc);
  return out;
}

TEST(OpusDecoder, DecodesPacketsOfEveryLegalDurationWhole) {
  for (int frames : {120, 240, 480, 960, 1920, 2880, 3840, 4800, 5760}) {
    SCOPED_TRACE(frames);
    auto dec = Decoder::create();
    ASSERT_TRUE(dec);
    std::vector<float> out(kMaxFrames * kChannels);
    double energy = 0;
    std::size_t total = 0;
    for (auto& packet : tone_packets(frames, 6)) {
      EXPECT_EQ(packet_frames(packet), std::size_t(frames));
      auto n = dec->decode(std::span<const std::uint8_t>(packet), out, false);
      ASSERT_TRUE(n) << n.error().to_string();
      ASSERT_EQ(*n, std::size_t(frames));
      for (std::size_t i = 0; i < *n * 2; ++i) {
        energy += double(out[i]) * out[i];
      }
      total += *n * 2;
    }
    // A 0.5 tone has an RMS of about 0.35 once the codec has settled.
    EXPECT_GT(std::sqrt(energy / double(total)), 0.2);
  }
}

TEST(OpusDecoder, ConcealsAndRebuildsTheLengthAsked) {
  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  auto packets = tone_packets(960, 3);
  std::vector<float> out(1920);
  ASSERT_TRUE(dec->decode(std::span<const std::uint8_t>(packets[0]), out, false));
  auto plc = dec->decode(std::nullopt, out, false);
  ASSERT_TRUE(plc);
  EXPECT_EQ(*plc, 960u);
  auto fec =
      dec->decode(std::span<const std::uint8_t>(packets[2]), std::span(out).first(960), true);
  ASSERT_TRUE(fec);
  EXPECT_EQ(*fec, 480u);
}

TEST(OpusDecoder, ReportsLibopusTextForABadPacket) {
  auto dec = Decoder::create();
  ASSERT_TRUE(dec);
  std::vector<float> out(1920);
  // Code 3 with a frame count of 0 is malformed.
  const std::vector<std::uint8_t> bad{0x03, 0x00};
  auto r = dec->decode(std::span<const std::uint8_t>(bad), out, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "libopus decode: corrupted stream");
  EXPECT_EQ(packet_frames(bad), std::nullopt);
  EXPECT_EQ(packet_frames({}), std::nullopt);
}

}  // namespace
}  // namespace codec_opus
