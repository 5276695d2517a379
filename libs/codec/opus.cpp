/*
 * Wraps libopus's C calls in an owning decoder: create() makes the state, decode() advances it
 * packet by packet, and negative return codes become Errors with libopus's own text. packet_frames
 * needs no decoder state and works from the packet alone.
 */
#include "codec/opus.hpp"

#include <opus.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

namespace codec_opus {

std::string Error::text() const { return fmt::format("libopus {}: {}", what, detail); }

void Decoder::Destroy::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

std::expected<Decoder, Error> Decoder::create() {
  int err = OPUS_OK;
  OpusDecoder* d = opus_decoder_create(kRate, int(kChannels), &err);
  if (err != OPUS_OK) {
    if (d != nullptr) {
      opus_decoder_destroy(d);
    }
    return std::unexpected(Error{"decoder_create", opus_strerror(err)});
  }
  if (d == nullptr) {
    return std::unexpected(Error{"decoder_create", "no state"});
  }
  return Decoder(d);
}

std::expected<std::size_t, Error> Decoder::decode(
    std::optional<std::span<const std::uint8_t>> packet, std::span<float> out, bool fec) {
  // Null data with length 0 is how libopus is asked to conceal a lost packet.
  const unsigned char* data = nullptr;
  opus_int32 len = 0;
  if (packet) {
    // libopus takes a signed 32-bit length, so a larger size would change in the cast.
    if (packet->size() > std::size_t(INT_MAX)) {
      return std::unexpected(Error{"decode", opus_strerror(OPUS_BAD_ARG)});
    }
    data = packet->data();
    len = opus_int32(packet->size());
  }
  // Room per channel, capped at 5760: 1920 floats give 960 frames.
  const int frames = int(std::min(out.size() / kChannels, kMaxFrames));
  const int n = opus_decode_float(state_.get(), data, len, out.data(), frames, fec ? 1 : 0);
  if (n < 0) {
    return std::unexpected(Error{"decode", opus_strerror(n)});
  }
  return std::size_t(n);
}

std::optional<std::size_t> packet_frames(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > std::size_t(INT_MAX)) {
    return std::nullopt;
  }
  const int n = opus_packet_get_nb_samples(packet.data(), opus_int32(packet.size()), kRate);
  // Negative values are libopus error codes; more than 120 ms is refused too.
  if (n <= 0 || std::size_t(n) > kMaxFrames) {
    return std::nullopt;
  }
  return std::size_t(n);
}

}  // namespace codec_opus
