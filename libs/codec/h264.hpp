#pragma once
// The H.264 decoder: gates on the first keyframe, reads colour from the SPS and
// hands access units to a decoding back end.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/h264_sps.hpp"
#include "media_types/decoder.hpp"

namespace codec_h264 {

// A decoded picture as a back end hands it out: NV12 planes that stay valid
// until the next call on the same back end.
struct Frame {
  std::span<const std::uint8_t> y;
  std::uint32_t y_stride = 0;
  std::span<const std::uint8_t> uv;  // Cb, Cr pairs
  std::uint32_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The decoding library behind the decoder. Errors are CodecError::Backend
// {h264, "decode", the library's text}.
class Backend {
 public:
  virtual ~Backend() = default;
  // One whole Annex-B access unit in; no picture is a normal result.
  virtual std::expected<std::optional<Frame>, media_types::CodecError> decode(
      std::span<const std::uint8_t> au) = 0;
};

// Wraps a back end's or our parser's text as this decoder's error.
media_types::CodecError decode_error(std::string detail);

class Decoder final : public media_types::VideoDecoder {
 public:
  explicit Decoder(std::unique_ptr<Backend> backend);

  // With the libavcodec back end.
  static std::expected<std::unique_ptr<Decoder>, media_types::CodecError> create();

  // "Decoder { sps: None, want_keyframe: true }"
  std::string debug() const override;
  media_types::codec::VideoCodec codec() const override;
  std::expected<std::optional<media_types::Picture>, media_types::CodecError> decode(
      std::span<const std::uint8_t> au) override;

 private:
  std::vector<std::uint8_t> scratch_;
  std::unique_ptr<Backend> backend_;
  std::optional<sps::Sps> sps_;
  bool want_keyframe_ = true;
};

}  // namespace codec_h264
