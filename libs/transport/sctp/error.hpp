#pragma once
// Errors of the data-channel association: the kind and the detail, which is
// also the text shown.
#include <iosfwd>
#include <string>

namespace transport::sctp {

struct Error {
  enum class Kind {
    Port,    // a port of 0 was asked for
    Socket,  // usrsctp refused the socket or one of its options; detail names it
  };
  Kind kind;
  std::string detail;

  const std::string& text() const { return detail; }
};

std::ostream& operator<<(std::ostream& out, const Error& e);

}  // namespace transport::sctp
