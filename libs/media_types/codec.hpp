#pragma once
// Video codec identifiers shared by the settings, the presenter protocol, the
// relay client and the media pipeline.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"

namespace media_types::codec {

// One byte; usable in switch statements through its Value.
class VideoCodec {
 public:
  enum Value : std::uint8_t { Vp8 = 0, H264 = 1 };

  constexpr VideoCodec() = default;
  constexpr VideoCodec(Value v) : value_(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value_; }

  // "vp8" or "h264", ASCII case ignored; no trimming, no other spelling.
  static std::optional<VideoCodec> from_name(std::string_view text);

  // Display and JSON form: "vp8", "h264".
  std::string_view name() const;
  // Debug form: "Vp8", "H264".
  std::string_view debug_name() const;
  // What people read: "VP8", "H.264".
  std::string_view label() const;

 private:
  Value value_ = Vp8;
};

// Display names joined by ", " in the given order; "none" when empty.
std::string list(std::span<const VideoCodec> codecs);

// Debug form of a list: "[Vp8, H264]".
std::string debug(std::span<const VideoCodec> codecs);

// One codec read strictly: exactly "vp8" or "h264".
std::expected<VideoCodec, json::Error> deserialize_codec(const json::Value& value);

// The lenient list reader of presenter messages: an array of strings; names
// are matched ignoring ASCII case, unknown names and repeats are dropped, the
// order of first appearance stays. Only the JSON shape can fail.
std::expected<std::vector<VideoCodec>, json::Error> deserialize_codec_list(
    const json::Value& value);

// A list as a JSON array of display names, in the given order.
void write_codec_list(json::Writer& w, std::span<const VideoCodec> codecs);

}  // namespace media_types::codec

template <>
struct fmt::formatter<media_types::codec::VideoCodec> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(media_types::codec::VideoCodec c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(c.name(), ctx);
  }
};
