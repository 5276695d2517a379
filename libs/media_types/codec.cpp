/*
 * Converts video codecs to and from text and JSON. The two readers differ in strictness: a single
 * codec must be spelled exactly as in the table of names, while a list ignores ASCII case and
 * skips names it doesn't know. Lists are written with the lower-case names, which both readers
 * accept.
 */
#include "media_types/codec.hpp"

namespace media_types::codec {
namespace {

// Only the first text is folded, so the second must already be lower case: "VP8" matches "vp8",
// but not the other way round.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (x != b[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<VideoCodec> VideoCodec::from_name(std::string_view text) {
  if (equal_ignoring_ascii_case(text, "vp8")) {
    return VideoCodec::Vp8;
  }
  if (equal_ignoring_ascii_case(text, "h264")) {
    return VideoCodec::H264;
  }
  return std::nullopt;
}

// Whatever isn't H264 counts as VP8 here and in the two methods below, so a further codec would
// need its own case in all three.
std::string_view VideoCodec::name() const { return value_ == H264 ? "h264" : "vp8"; }

std::string_view VideoCodec::debug_name() const { return value_ == H264 ? "H264" : "Vp8"; }

std::string_view VideoCodec::label() const { return value_ == H264 ? "H.264" : "VP8"; }

std::string list(std::span<const VideoCodec> codecs) {
  if (codecs.empty()) {
    return "none";
  }
  std::string out;
  for (const VideoCodec c : codecs) {
    if (!out.empty()) {
      out += ", ";
    }
    out += c.name();
  }
  return out;
}

std::string debug(std::span<const VideoCodec> codecs) {
  std::string out = "[";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    // The text already holds the bracket, so the index tells whether a comma is due, not emptiness
    // as in list().
    if (i != 0) {
      out += ", ";
    }
    out += codecs[i].debug_name();
  }
  out += ']';
  return out;
}

std::expected<VideoCodec, json::Error> deserialize_codec(const json::Value& value) {
  // Used both for matching and for the error that names the accepted values.
  static constexpr std::string_view names[] = {"vp8", "h264"};
  if (!value.is_string()) {
    return std::unexpected(json::invalid_type(value, "a string"));
  }
  if (value.text() == names[0]) {
    return VideoCodec::Vp8;
  }
  if (value.text() == names[1]) {
    return VideoCodec::H264;
  }
  return std::unexpected(json::unknown_variant(value.text(), names, value.position()));
}

std::expected<std::vector<VideoCodec>, json::Error> deserialize_codec_list(
    const json::Value& value) {
  if (!value.is_array()) {
    return std::unexpected(json::invalid_type(value, "a sequence"));
  }
  std::vector<VideoCodec> out;
  for (const json::Value& item : value.items()) {
    // An unknown name is skipped, but an item that isn't a string fails the whole list.
    if (!item.is_string()) {
      return std::unexpected(json::invalid_type(item, "a string"));
    }
    const auto codec = VideoCodec::from_name(item.text());
    if (!codec) {
      continue;
    }
    bool seen = false;
    // The first mention sets the place: ["H264", "other", "h264", "vp8"] gives H264, then Vp8.
    for (const VideoCodec c : out) {
      seen = seen || c == *codec;
    }
    if (!seen) {
      out.push_back(*codec);
    }
  }
  return out;
}

void write_codec_list(json::Writer& w, std::span<const VideoCodec> codecs) {
  w.begin_array();
  for (const VideoCodec c : codecs) {
    w.string(c.name());
  }
  w.end_array();
}

}  // namespace media_types::codec
