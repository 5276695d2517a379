#pragma once
// Errors of the media port.
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "media_types/codec.hpp"

namespace transport {

struct Error {
  // An operating-system error: socket, options, bind, address, timeout, receive.
  struct Io {
    std::error_code code;
  };
  struct WebRtc {
    std::string text;
  };
  struct Sdp {
    std::string text;
  };
  struct NoCommonFormat {
    std::vector<std::string> offered;  // as written in the offer
    std::vector<media_types::codec::VideoCodec> accepted;
  };
  std::variant<Io, WebRtc, Sdp, NoCommonFormat> value;

  static Error io(std::error_code c) { return Error{Io{c}}; }
  static Error io_errno(int e) { return Error{Io{std::error_code(e, std::system_category())}}; }
  static Error webrtc(std::string t) { return Error{WebRtc{std::move(t)}}; }
  static Error sdp(std::string t) { return Error{Sdp{std::move(t)}}; }

  std::string to_string() const;
};

}  // namespace transport

template <>
struct fmt::formatter<transport::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const transport::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
