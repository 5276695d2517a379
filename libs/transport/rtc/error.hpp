#pragma once
// Errors of the WebRTC stack: what went wrong (the kind) and the detail; the
// text is what the receiver shows behind "WebRTC: " or "SDP: ".
#include <iosfwd>
#include <string>

#include <fmt/format.h>

namespace transport::rtc {

struct Error {
  enum class Kind {
    BadCandidate,     // a host address no peer can reach; detail: the address
    SdpSyntax,        // the offer does not read as SDP; detail: "line N: ..."
    SdpInconsistent,  // it reads but does not fit together
    Unanswerable,     // nothing in the offer can be received, or its DTLS role
    Order,            // a call out of order (second offer, no candidate yet)
    Crypto,           // certificate, random numbers or SRTP keys failed
    Dtls,             // the handshake or a record failed; the session is over
    Sctp,             // the data-channel association could not be set up
    NoStream,         // no sender SSRC known yet for a keyframe request
    Channel,          // the data channel is not open or refused the message
  };
  Kind kind;
  std::string detail;

  // "ICE bad candidate: invalid ip {}", "SDP parse: {}", "SDP inconsistent:
  // {}", else the detail itself.
  std::string text() const;
};

std::ostream& operator<<(std::ostream& out, const Error& e);

}  // namespace transport::rtc

template <>
struct fmt::formatter<transport::rtc::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const transport::rtc::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
