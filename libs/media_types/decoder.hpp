#pragma once
// The interface every video decoder offers.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "media_types/codec.hpp"
#include "media_types/error.hpp"
#include "media_types/picture.hpp"

namespace media_types {

// Held as an owned object (std::unique_ptr<VideoDecoder>); used by one thread at
// a time. Destroying it releases everything its pictures pointed into.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;

  // For diagnostics.
  virtual std::string debug() const = 0;

  virtual codec::VideoCodec codec() const = 0;

  // One encoded frame in. No picture is a normal result (nothing to show yet,
  // or waiting for a frame to start from). An error concerns this frame only:
  // the decoder stays usable for the next ones.
  virtual std::expected<std::optional<Picture>, CodecError> decode(
      std::span<const std::uint8_t> frame) = 0;
};

}  // namespace media_types
