/*
 * Decodes VP8 through one libvpx context per Decoder. create configures and initialises the
 * context, and decode then takes one compressed frame at a time and gives back at most one
 * picture. The size in a keyframe's header is checked before libvpx sees the data, and the size of
 * the resulting image again afterwards. Failures of libvpx calls pass through check, which turns a
 * result code into a CodecError. Pictures are views into libvpx memory, so the Decoder must
 * outlive them.
 */
#include "codec/vp8.hpp"

#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <vpx/vp8dx.h>

#include "base/text.hpp"

namespace codec_vp8 {
namespace {

media_types::CodecError backend_error(std::string_view what, std::string detail) {
  return {media_types::CodecError::Backend{media_types::codec::VideoCodec::Vp8, what,
                                           std::move(detail)}};
}

media_types::CodecError too_large_error(std::uint32_t width, std::uint32_t height) {
  return {media_types::CodecError::TooLarge{media_types::codec::VideoCodec::Vp8, width, height}};
}

// The size a keyframe's header gives (RFC 6386, section 9.1), read before
// libvpx sizes its buffers by it; none for other frames.
std::optional<std::pair<std::uint32_t, std::uint32_t>> keyframe_size(
    std::span<const std::uint8_t> f) {
  // A clear lowest bit marks a keyframe; its three-byte tag is followed by the start code 9d 01 2a
  // and two 16-bit sides, ten bytes in all.
  if (f.size() < 10 || (f[0] & 1) != 0 || f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) {
    return std::nullopt;
  }
  // The low 14 bits hold the side and the top two a scaling hint, so bytes 40 01 give 320.
  const auto side = [&](std::size_t i) -> std::uint32_t { return (f[i] | f[i + 1] << 8) & 0x3fff; };
  return std::pair{side(6), side(8)};
}

bool too_large(std::uint32_t width, std::uint32_t height) {
  return width > media_types::kMaxSide || height > media_types::kMaxSide;
}

}  // namespace

std::expected<void, media_types::CodecError> check(std::string_view what, vpx_codec_err_t result,
                                                   vpx_codec_ctx_t* context) {
  if (result == VPX_CODEC_OK) {
    return {};
  }
  // libvpx's texts go through lossy_utf8, so invalid bytes in a detail cannot reach the error.
  std::string detail = base::lossy_utf8(vpx_codec_err_to_string(result));
  if (context != nullptr) {
    if (const char* more = vpx_codec_error_detail(context); more != nullptr) {
      detail = fmt::format("{} ({})", detail, base::lossy_utf8(more));
    }
  }
  return std::unexpected(backend_error(what, std::move(detail)));
}

Decoder::Decoder(std::uint32_t threads)
    : ctx_(std::make_unique<vpx_codec_ctx_t>()), threads_(threads == 0 ? 1 : threads) {}

std::expected<std::unique_ptr<Decoder>, media_types::CodecError> Decoder::create(
    std::uint32_t threads) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Decoder> self(new Decoder(threads));
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = self->threads_;
  cfg.w = 0;  // taken from the stream
  cfg.h = 0;
  const vpx_codec_err_t rc = vpx_codec_dec_init_ver(self->ctx_.get(), vpx_codec_vp8_dx(), &cfg, 0,
                                                    VPX_DECODER_ABI_VERSION);
  if (auto ok = check("dec_init", rc, nullptr); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Set only after a successful init: on the error return above, the destructor must not destroy a
  // context that was never set up.
  self->initialised_ = true;
  return self;
}

Decoder::~Decoder() {
  if (initialised_) {
    vpx_codec_destroy(ctx_.get());
  }
}

std::string Decoder::debug() const { return "Decoder { .. }"; }

media_types::codec::VideoCodec Decoder::codec() const {
  return media_types::codec::VideoCodec::Vp8;
}

std::expected<std::optional<media_types::Picture>, media_types::CodecError> Decoder::decode(
    std::span<const std::uint8_t> frame) {
  if (const auto size = keyframe_size(frame); size && too_large(size->first, size->second)) {
    return std::unexpected(too_large_error(size->first, size->second));
  }
  const vpx_codec_err_t rc =
      vpx_codec_decode(ctx_.get(), frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0);
  if (auto ok = check("decode", rc, ctx_.get()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // A null iterator asks for the first image; no second one is fetched.
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* img = vpx_codec_get_frame(ctx_.get(), &iter);
  // Success without an image is not an error; an empty frame ends here, for example.
  if (img == nullptr) {
    return std::nullopt;
  }
  // Covers frames for which keyframe_size gave nothing.
  if (too_large(img->d_w, img->d_h)) {
    return std::unexpected(too_large_error(img->d_w, img->d_h));
  }
  if (img->fmt != VPX_IMG_FMT_I420) {
    return std::unexpected(backend_error(
        "decode", fmt::format("unexpected image format {}", static_cast<int>(img->fmt))));
  }
  const std::size_t height = img->d_h;
  // Rounds up for odd heights: 479 rows of luma have 479 - 239 = 240 rows of chroma.
  const std::size_t chroma_rows = height - height / 2;
  const auto plane = [&](int i, std::size_t rows) {
    return std::span<const std::uint8_t>(img->planes[i],
                                         static_cast<std::size_t>(img->stride[i]) * rows);
  };
  // The planes stay valid only until the next decode call or the Decoder's end, so a caller that
  // keeps a picture must copy it. The colour space is fixed here, not read from the stream.
  return media_types::Picture{
      media_types::I420{plane(0, height), plane(1, chroma_rows), plane(2, chroma_rows),
                        static_cast<std::uint32_t>(img->stride[0]),
                        static_cast<std::uint32_t>(img->stride[1])},
      img->d_w, img->d_h, media_types::ColorSpace{media_types::Matrix::Bt601, false}};
}

}  // namespace codec_vp8
