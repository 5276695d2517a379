/*
 * Decodes encoded test tones and malformed bytes, and checks frame counts, loudness and error
 * text. tone_packets supplies the packets by frame size at 48 kHz.
 */
#include "codec/opus.hpp"
#include "codec/testing/tone.hpp"

#include <opus.h>

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace codec_opus {
namespace {

using testing::tone_packets;

TEST(OpusDecoder, DecodesPacketsOfEveryLegalDurationWhole) {
  // From 2.5 ms (120 frames) to 120 ms (5760).
  for (int frames : {120, 240, 480, 960, 1920, 2880, 3840, 4800, 5760}) {
    SCOPED_TRACE(frames);
    auto dec = Decoder::create();
    ASSERT_TRUE(dec);
    // Big enough for the longest packet, so the count returned must come from the packet and not
    // from the buffer.
    std::vector<float> out(kMaxFrames * kChannels);
    double energy = 0;
    std::size_t total = 0;
    for (auto& packet : tone_packets(frames, 6)) {
      EXPECT_EQ(packet_frames(packet), std::size_t(frames));
      auto n = dec->decode(std::span<const std::uint8_t>(packet), out, false);
      ASSERT_TRUE(n) << n.error().text();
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
  // Gives the decoder some sound to conceal from.
  ASSERT_TRUE(dec->decode(std::span<const std::uint8_t>(packets[0]), out, false));
  auto plc = dec->decode(std::nullopt, out, false);
  ASSERT_TRUE(plc);
  EXPECT_EQ(*plc, 960u);
  // Packet 1 counts as lost and is rebuilt from packet 2. Only 960 floats are offered, so 480
  // frames come back although the packets hold 960.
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
  EXPECT_EQ(r.error().text(), "libopus decode: corrupted stream");
  EXPECT_EQ(packet_frames(bad), std::nullopt);
  // An empty packet is refused before libopus sees it.
  EXPECT_EQ(packet_frames({}), std::nullopt);
}

}  // namespace
}  // namespace codec_opus
