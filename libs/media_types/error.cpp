#include "media_types/error.hpp"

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
};

}  // namespace

std::string CodecError::display() const { return std::visit(Display{}, error); }

}  // namespace media_types
