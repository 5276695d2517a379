/*
 * Builds the text of a codec error: display() visits the variant, and the Display overload for the
 * alternative it holds formats that alternative's fields. An alternative added to the variant
 * without an overload here stops the visit from compiling, so it can't be left without a text.
 */
#include "media_types/error.hpp"

#include "media_types/picture.hpp"

namespace media_types {
namespace {

struct Display {
  std::string operator()(const CodecError::Unsupported& e) const {
    return fmt::format("this build can't {} {}", e.verb, e.codec);
  }
  std::string operator()(const CodecError::InvalidSettings& e) const {
    return fmt::format("invalid encoder settings: {}", e.what);
  }
  std::string operator()(const CodecError::FrameSize& e) const {
    return fmt::format("frame is ({}, {}), encoder was configured for ({}, {})", e.frame.first,
                       e.frame.second, e.configured.first, e.configured.second);
  }
  std::string operator()(const CodecError::Backend& e) const {
    return fmt::format("{} {}: {}", e.codec, e.what, e.detail);
  }
  // The limit comes from kMaxSide, so the message follows the constant: 8200x16 reads "picture
  // 8200x16 is larger than 8192 a side".
  std::string operator()(const CodecError::TooLarge& e) const {
    return fmt::format("{} picture {}x{} is larger than {} a side", e.codec, e.width, e.height,
                       kMaxSide);
  }
};

}  // namespace

std::string CodecError::display() const { return std::visit(Display{}, error); }

}  // namespace media_types
