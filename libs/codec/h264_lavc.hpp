#pragma once
// H.264 decoding back end on libavcodec: one thread, low delay, NV12 out.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codec/h264.hpp"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct AVBufferRef;

namespace codec_h264::lavc_backend {

// Takes whole Annex-B access units (in-band parameter sets, as senders send
// them). Nothing is decoded until both an SPS and a PPS have been seen; access
// unit delimiters never reach the library. A picture with decoding errors is
// reported as an error so the caller waits for the next keyframe.
class Libavcodec final : public Backend {
 public:
  // Fails with CodecError::Backend {h264, "dec_init", ...}.
  static std::expected<std::unique_ptr<Libavcodec>, media_types::CodecError> create();
  ~Libavcodec() override;
  Libavcodec(const Libavcodec&) = delete;
  Libavcodec& operator=(const Libavcodec&) = delete;

  std::expected<std::optional<Frame>, media_types::CodecError> decode(
      std::span<const std::uint8_t> au) override;

 private:
  Libavcodec() = default;
  // Re-frames the unit without delimiters into packet_; false when nothing is left.
  bool build_packet(std::span<const std::uint8_t> au);
  std::expected<Frame, media_types::CodecError> to_nv12(const AVFrame& frame);

  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVBufferRef* buffer_ = nullptr;  // Annex-B without delimiters, zero padding after
  AVFrame* frame_ = nullptr;
  AVFrame* newest_ = nullptr;  // the picture handed out last, until the next decode
  bool have_sps_ = false;
  bool have_pps_ = false;
  std::vector<std::uint8_t> uv_;
};

}  // namespace codec_h264::lavc_backend
