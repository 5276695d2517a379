/*
 * Makes a sine at half of full scale, the same in both channels, and runs it through one encoder
 * for the whole call, so the packets form one stream in order.
 */
#pragma once
// Test helper: a stereo tone encoded as Opus packets of a chosen duration.
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace server::audio::testing {

// `frames` counts samples per channel: 960 at 48 kHz makes packets of 20 ms.
inline std::vector<std::vector<std::uint8_t>> tone_packets(int frames, int count,
                                                           double hz = 1000.0) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<float> pcm(std::size_t(frames) * 2);
  // Runs on across packets, so the sine has no jump in phase where one packet ends.
  long t = 0;
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < frames; ++i, ++t) {
      const float s = 0.5f * float(std::sin(2 * std::numbers::pi * hz * double(t) / 48000.0));
      pcm[2 * std::size_t(i)] = s;
      pcm[2 * std::size_t(i) + 1] = s;
    }
    std::vector<std::uint8_t> packet(4000);
    const int n = opus_encode_float(enc, pcm.data(), frames, packet.data(), 4000);
    // A failed encode leaves an empty packet, so the result still holds `count` entries.
    packet.resize(n > 0 ? std::size_t(n) : 0);
    out.push_back(std::move(packet));
  }
  opus_encoder_destroy(enc);
  return out;
}

}  // namespace server::audio::testing
