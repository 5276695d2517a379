/*
 * Filters a wish list of codecs against the DECODERS table, and picks the decoder class for one
 * codec.
 */
#include "codec/decoders.hpp"

#include <algorithm>

#include "codec/h264.hpp"
#include "codec/vp8.hpp"

namespace codec {

std::vector<media_types::codec::VideoCodec> decodable(
    std::span<const media_types::codec::VideoCodec> wanted) {
  std::vector<media_types::codec::VideoCodec> out;
  for (const media_types::codec::VideoCodec c : wanted) {
    if (std::ranges::find(decoders::DECODERS, c) != decoders::DECODERS.end()) {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<std::unique_ptr<media_types::VideoDecoder>, media_types::CodecError> create_decoder(
    media_types::codec::VideoCodec codec) {
  if (codec == media_types::codec::VideoCodec::H264) {
    return codec_h264::Decoder::create();
  }
  // Any codec but H264 lands here, so an entry added to DECODERS needs its own branch above.
  return codec_vp8::Decoder::create(1);
}

}  // namespace codec
