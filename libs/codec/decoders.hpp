#pragma once
// Which video codecs this build decodes, and making a decoder for one of them.
#include <array>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "media_types/codec.hpp"
#include "media_types/decoder.hpp"
#include "media_types/error.hpp"

namespace codec {

namespace decoders {
inline constexpr std::array<media_types::codec::VideoCodec, 2> DECODERS = {
    media_types::codec::VideoCodec::Vp8, media_types::codec::VideoCodec::H264};
}  // namespace decoders

// The entries of `wanted` this build decodes, in their order, repeats kept.
std::vector<media_types::codec::VideoCodec> decodable(
    std::span<const media_types::codec::VideoCodec> wanted);

// H.264 on libavcodec; VP8 on libvpx with one decoding thread.
std::expected<std::unique_ptr<media_types::VideoDecoder>, media_types::CodecError> create_decoder(
    media_types::codec::VideoCodec codec);

}  // namespace codec
