/*
 * Puts a fixed prefix before the detail for three kinds and returns the bare detail for the rest;
 * streaming an error prints the same text.
 */
#include "transport/rtc/error.hpp"

#include <ostream>

namespace transport::rtc {

std::string Error::text() const {
  switch (kind) {
    case Kind::BadCandidate:
      return "ICE bad candidate: invalid ip " + detail;
    case Kind::SdpSyntax:
      return "SDP parse: " + detail;
    case Kind::SdpInconsistent:
      return "SDP inconsistent: " + detail;
    default:
      return detail;
  }
}

std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.text(); }

}  // namespace transport::rtc
