/*
 * Decides which access units reach the decoding back end and attaches colour to the pictures that
 * come out. Each unit is first scanned NAL by NAL: an SPS is parsed for size and colour, an IDR is
 * noted. While want_keyframe_ is set, units without an IDR, or with no SPS stored, give no picture
 * and no error. A back end failure or an oversized picture sets the flag again.
 */
#include "codec/h264.hpp"

#include <utility>

#include <fmt/format.h>

#include "codec/h264_lavc.hpp"
#include "codec/h264_nal.hpp"

namespace codec_h264 {

media_types::CodecError decode_error(std::string detail) {
  return {media_types::CodecError::Backend{media_types::codec::VideoCodec::H264, "decode",
                                           std::move(detail)}};
}

namespace {

// A side of exactly kMaxSide is still accepted.
bool too_large(std::uint32_t width, std::uint32_t height) {
  return width > media_types::kMaxSide || height > media_types::kMaxSide;
}

media_types::CodecError too_large_error(std::uint32_t width, std::uint32_t height) {
  return {media_types::CodecError::TooLarge{media_types::codec::VideoCodec::H264, width, height}};
}

}  // namespace

Decoder::Decoder(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {
  // sps::parse refills this buffer for each SPS, so its capacity is reused between units.
  scratch_.reserve(64);
}

std::expected<std::unique_ptr<Decoder>, media_types::CodecError> Decoder::create() {
  auto backend = lavc_backend::Libavcodec::create();
  if (!backend) {
    return std::unexpected(std::move(backend.error()));
  }
  return std::make_unique<Decoder>(std::move(*backend));
}

std::string Decoder::debug() const {
  const std::string sps = sps_ ? fmt::format("Some({})", sps::debug(*sps_)) : "None";
  return fmt::format("Decoder {{ sps: {}, want_keyframe: {} }}", sps, want_keyframe_);
}

media_types::codec::VideoCodec Decoder::codec() const {
  return media_types::codec::VideoCodec::H264;
}

std::expected<std::optional<media_types::Picture>, media_types::CodecError> Decoder::decode(
    std::span<const std::uint8_t> au) {
  bool has_idr = false;
  NalUnits units(au);
  while (const auto nal = units.next()) {
    const std::uint8_t type = nal_type(*nal);
    if (type == kNalSps) {
      auto parsed = sps::parse(*nal, scratch_);
      if (!parsed) {
        return std::unexpected(decode_error(std::string(sps::text(parsed.error()))));
      }
      if (too_large(parsed->width, parsed->height)) {
        // Refused before the decoding library sizes its buffers by it; only a
        // keyframe after a usable SPS starts the stream again.
        sps_.reset();
        want_keyframe_ = true;
        return std::unexpected(too_large_error(parsed->width, parsed->height));
      }
      sps_ = *parsed;
    } else if (type == kNalIdr) {
      has_idr = true;
    }
  }
  if (want_keyframe_) {
    if (!has_idr || !sps_) {
      return std::nullopt;
    }
    // sps_ is reset only where want_keyframe_ is raised, so a lowered flag means an SPS is stored.
    want_keyframe_ = false;
  }
  auto frame = backend_->decode(au);
  if (!frame) {
    // Later pictures may be predicted from the one that failed, so wait for an IDR, which refers
    // to no earlier picture.
    want_keyframe_ = true;
    return std::unexpected(std::move(frame.error()));
  }
  if (!*frame) {
    return std::nullopt;
  }
  const Frame& f = **frame;
  // This size comes from the back end, not from sps_, so it gets its own check.
  if (too_large(f.width, f.height)) {
    want_keyframe_ = true;
    return std::unexpected(too_large_error(f.width, f.height));
  }
  media_types::ColorSpace color;
  if (sps_) {
    color = sps_->color;
  }
  return media_types::Picture{media_types::Nv12{f.y, f.uv, f.y_stride, f.uv_stride}, f.width,
                              f.height, color};
}

}  // namespace codec_h264
