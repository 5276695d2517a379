#pragma once
// Errors of the media port: a kind and its detail; the text is what the
// presenter and the log see.
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "media_types/codec.hpp"

namespace transport {

struct Error {
  enum class Kind {
    Io,              // an operating-system error: socket, options, bind, address,
                     // timeout, receive; text: the system's own
    WebRtc,          // the WebRTC stack refused; text "WebRTC: {detail}"
    Sdp,             // the offer is no usable SDP; text "SDP: {detail}"
    NoCommonFormat,  // no video codec in common; text names both lists
  };
  Kind kind = Kind::Io;
  std::error_code code;                                  // Io
  std::string detail;                                    // WebRtc, Sdp
  std::vector<std::string> offered;                      // NoCommonFormat, as written in the offer
  std::vector<media_types::codec::VideoCodec> accepted;  // NoCommonFormat

  static Error io(std::error_code c) { return Error{Kind::Io, c, {}, {}, {}}; }
  static Error webrtc(std::string t) { return Error{Kind::WebRtc, {}, std::move(t), {}, {}}; }
  static Error sdp(std::string t) { return Error{Kind::Sdp, {}, std::move(t), {}, {}}; }
  static Error no_common_format(std::vector<std::string> offered,
                                std::vector<media_types::codec::VideoCodec> accepted) {
    return Error{Kind::NoCommonFormat, {}, {}, std::move(offered), std::move(accepted)};
  }

  std::string text() const;
};

}  // namespace transport

template <>
struct fmt::formatter<transport::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const transport::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
