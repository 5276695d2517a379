#pragma once
// The VP8 decoder: one libvpx decoder context, I420 pictures out.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vpx/vpx_decoder.h>

#include "media_types/decoder.hpp"

namespace codec_vp8 {

// Success, or CodecError::Backend {vp8, what, detail}: libvpx's text for the
// result, followed by the context's detail in parentheses when it has one.
std::expected<void, media_types::CodecError> check(std::string_view what, vpx_codec_err_t result,
                                                   vpx_codec_ctx_t* context);

class Decoder final : public media_types::VideoDecoder {
 public:
  // 0 threads means 1. Fails with CodecError::Backend {vp8, "dec_init", ...}.
  static std::expected<std::unique_ptr<Decoder>, media_types::CodecError> create(
      std::uint32_t threads);
  ~Decoder() override;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // "Decoder { .. }"
  std::string debug() const override;
  media_types::codec::VideoCodec codec() const override;
  // The picture points into libvpx's frame buffer.
  std::expected<std::optional<media_types::Picture>, media_types::CodecError> decode(
      std::span<const std::uint8_t> frame) override;

  // The decoding threads libvpx was configured with.
  std::uint32_t threads() const { return threads_; }

 private:
  explicit Decoder(std::uint32_t threads);

  std::unique_ptr<vpx_codec_ctx_t> ctx_;
  std::uint32_t threads_ = 1;
  bool initialised_ = false;
};

}  // namespace codec_vp8
