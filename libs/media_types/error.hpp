#pragma once
// The error of the video codecs; its display text is what the media side reports.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "media_types/codec.hpp"

namespace media_types {

struct CodecError {
  // "this build can't {verb} {codec}"
  struct Unsupported {
    std::string_view verb;  // static text, e.g. "decode"
    codec::VideoCodec codec;
  };
  // "invalid encoder settings: {}"
  struct InvalidSettings {
    std::string_view what;  // static text
  };
  // "frame is ({w}, {h}), encoder was configured for ({w}, {h})"
  struct FrameSize {
    std::pair<std::uint32_t, std::uint32_t> frame;
    std::pair<std::uint32_t, std::uint32_t> configured;
  };
  // "{codec} {what}: {detail}"
  struct Backend {
    codec::VideoCodec codec;
    std::string_view what;  // static text naming the failed step: "dec_init", "decode"
    std::string detail;     // the codec library's own description
  };

  // "{codec} picture {w}x{h} is larger than 8192 a side"
  struct TooLarge {
    codec::VideoCodec codec;
    std::uint32_t width;
    std::uint32_t height;
  };

  std::variant<Unsupported, InvalidSettings, FrameSize, Backend, TooLarge> error;

  std::string display() const;
};

}  // namespace media_types

template <>
struct fmt::formatter<media_types::CodecError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const media_types::CodecError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
