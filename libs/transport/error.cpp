/*
 * Turns an Error into the single line that people read, its form chosen by the kind of error.
 */
#include "transport/error.hpp"

#include "base/text.hpp"

namespace transport {

std::string Error::text() const {
  switch (kind) {
    case Kind::Io:
      return code.message();
    case Kind::WebRtc:
      return fmt::format("WebRTC: {}", detail);
    case Kind::Sdp:
      return fmt::format("SDP: {}", detail);
    case Kind::NoCommonFormat:
      break;
  }
  std::string names;
  // A separator goes in just before a second or later name, so {"H264", "VP9"} becomes "H264,
  // VP9".
  for (auto& name : offered) {
    names += (names.empty() ? "" : ", ") + name;
  }
  if (names.empty()) {
    names = "none";
  }
  return fmt::format("no video format in common: the sender offers {}, the room accepts {}",
                     base::ascii_lower(names), media_types::codec::list(accepted));
}

}  // namespace transport
