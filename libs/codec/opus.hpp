#pragma once
// Opus audio decoding on libopus: 48 kHz stereo with loss concealment and FEC.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct OpusDecoder;

namespace codec_opus {

inline constexpr int kRate = 48000;
inline constexpr std::size_t kChannels = 2;
// The longest legal packet (120 ms), in frames per channel.
inline constexpr std::size_t kMaxFrames = 5760;

struct Error {
  std::string_view what;  // "decoder_create" or "decode"
  std::string detail;     // libopus's own text, or "no state"

  // "libopus {what}: {detail}"
  std::string text() const;
};

class Decoder {
 public:
  static std::expected<Decoder, Error> create();

  // Decodes one packet into `out` (stereo interleaved), whose size sets the
  // frame size: out.size() / 2 frames per channel, a multiple of 2.5 ms. No
  // packet conceals a lost one of that length; `fec` rebuilds the packet before
  // this one from its redundancy. Returns the frames decoded per channel.
  std::expected<std::size_t, Error> decode(std::optional<std::span<const std::uint8_t>> packet,
                                           std::span<float> out, bool fec);

 private:
  struct Destroy {
    void operator()(OpusDecoder* d) const;
  };
  explicit Decoder(OpusDecoder* d) : state_(d) {}
  std::unique_ptr<OpusDecoder, Destroy> state_;
};

// Frames per channel a packet holds at 48 kHz, or none when it is malformed.
std::optional<std::size_t> packet_frames(std::span<const std::uint8_t> packet);

}  // namespace codec_opus
