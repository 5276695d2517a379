#include "codec/h264_lavc.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}
#include <libyuv/planar_functions.h>

#include "codec/h264_nal.hpp"

namespace codec_h264::lavc_backend {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

media_types::CodecError init_error(std::string detail) {
  return {media_types::CodecError::Backend{media_types::codec::VideoCodec::H264, "dec_init",
                                           std::move(detail)}};
}

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return fmt::format("{} ({})", text, code);
}

media_types::CodecError decode_failed(int code) {
  return decode_error(fmt::format("decode: {}", av_text(code)));
}

}  // namespace

std::expected<std::unique_ptr<Libavcodec>, media_types::CodecError> Libavcodec::create() {
  // Failures come back as values; the library's own lines would only be noise
  // on stderr.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) {
    return std::unexpected(init_error("libavcodec has no H.264 decoder"));
  }
  std::unique_ptr<Libavcodec> self(new Libavcodec());
  self->ctx_ = avcodec_alloc_context3(codec);
  self->packet_ = av_packet_alloc();
  self->frame_ = av_frame_alloc();
  self->newest_ = av_frame_alloc();
  if (!self->ctx_ || !self->packet_ || !self->frame_ || !self->newest_) {
    return std::unexpected(init_error(av_text(AVERROR(ENOMEM))));
  }
  // Frame threads would hold pictures back by one frame per thread; low delay
  // gives one picture per access unit even without reordering info in the SPS.
  self->ctx_->thread_count = 1;
  self->ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (const int rc = avcodec_open2(self->ctx_, codec, nullptr); rc < 0) {
    return std::unexpected(init_error(av_text(rc)));
  }
  return self;
}

Libavcodec::~Libavcodec() {
  av_packet_free(&packet_);
  av_buffer_unref(&buffer_);
  av_frame_free(&newest_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

bool Libavcodec::build_packet(std::span<const std::uint8_t> au) {
  std::size_t size = 0;
  NalUnits count(au);
  while (const auto nal = count.next()) {
    if (nal_type(*nal) != kNalAud) {
      size += sizeof kStartCode + nal->size();
    }
  }
  av_packet_unref(packet_);
  if (size == 0 || size > INT32_MAX / 2) {
    return false;
  }
  // One buffer serves every unit unless the library still holds on to it.
  const std::size_t needed = size + AV_INPUT_BUFFER_PADDING_SIZE;
  if (!buffer_ || static_cast<std::size_t>(buffer_->size) < needed ||
      !av_buffer_is_writable(buffer_)) {
    av_buffer_unref(&buffer_);
    buffer_ = av_buffer_alloc(std::max<std::size_t>(needed, 65536) * 3 / 2);
    if (!buffer_) {
      return false;
    }
  }
  std::uint8_t* out = buffer_->data;
  NalUnits units(au);
  while (const auto nal = units.next()) {
    const std::uint8_t type = nal_type(*nal);
    if (type == kNalAud) {
      continue;
    }
    have_sps_ = have_sps_ || type == kNalSps;
    have_pps_ = have_pps_ || type == kNalPps;
    std::memcpy(out, kStartCode, sizeof kStartCode);
    std::memcpy(out + sizeof kStartCode, nal->data(), nal->size());
    out += sizeof kStartCode + nal->size();
  }
  // The bitstream reader may read into the padding: it must be zero.
  std::memset(out, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->buf = av_buffer_ref(buffer_);
  if (!packet_->buf) {
    return false;
  }
  packet_->data = buffer_->data;
  packet_->size = static_cast<int>(size);
  return true;
}

std::expected<std::optional<Frame>, media_types::CodecError> Libavcodec::decode(
    std::span<const std::uint8_t> au) {
  // The last picture's luma lives in newest_ until now.
  av_frame_unref(newest_);
  if (!build_packet(au) || !have_sps_ || !have_pps_) {
    return std::nullopt;
  }
  if (const int rc = avcodec_send_packet(ctx_, packet_); rc < 0) {
    return std::unexpected(decode_failed(rc));
  }
  bool got = false;
  for (;;) {
    const int rc = avcodec_receive_frame(ctx_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
      break;
    }
    if (rc < 0) {
      return std::unexpected(decode_failed(rc));
    }
    // Only the newest picture matters; an older one would only add delay.
    av_frame_unref(newest_);
    av_frame_move_ref(newest_, frame_);
    got = true;
  }
  if (!got) {
    return std::nullopt;
  }
  auto frame = to_nv12(*newest_);
  if (!frame) {
    av_frame_unref(newest_);
    return std::unexpected(std::move(frame.error()));
  }
  return *frame;
}

std::expected<Frame, media_types::CodecError> Libavcodec::to_nv12(const AVFrame& f) {
  if ((f.flags & AV_FRAME_FLAG_CORRUPT) != 0 || f.decode_error_flags != 0) {
    return std::unexpected(decode_failed(AVERROR_INVALIDDATA));
  }
  if (f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUVJ420P) {
    return std::unexpected(decode_error("the decoder didn't produce NV12"));
  }
  if (f.width <= 0 || f.height <= 0 || !f.data[0] || !f.data[1] || !f.data[2] ||
      f.linesize[0] < f.width || f.linesize[1] < (f.width + 1) / 2 ||
      f.linesize[2] < (f.width + 1) / 2) {
    return std::unexpected(decode_error("the decoded picture has no NV12 planes"));
  }
  const auto width = static_cast<std::uint32_t>(f.width);
  const auto height = static_cast<std::uint32_t>(f.height);
  // The luma plane is the decoder's own (kept in newest_ until the next
  // decode); only the chroma planes are interleaved. Odd sizes: the chroma
  // row holds a pair for the last, half-covered column too.
  const auto y_stride = static_cast<std::uint32_t>(f.linesize[0]);
  const std::span<const std::uint8_t> y(f.data[0], std::size_t{y_stride} * (height - 1) + width);
  const std::uint32_t uv_width = (width + 1) / 2;
  const std::uint32_t uv_rows = (height + 1) / 2;
  const std::uint32_t uv_stride = 2 * uv_width;
  uv_.resize(std::size_t{uv_stride} * uv_rows);
  libyuv::MergeUVPlane(f.data[1], f.linesize[1], f.data[2], f.linesize[2], uv_.data(),
                       static_cast<int>(uv_stride), static_cast<int>(uv_width),
                       static_cast<int>(uv_rows));
  return Frame{y, y_stride, uv_, uv_stride, width, height};
}

}  // namespace codec_h264::lavc_backend
