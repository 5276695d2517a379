#pragma once
// The admin component's error: what failed, and the text a person reads.
#include <string>
#include <utility>

namespace admin {

struct Error {
  enum class Kind {
    io,           // a file or folder could not be read or written
    seal,         // the key store could not seal a key
    unseal,       // a sealed key could not be opened on this account
    certificate,  // making the certificate failed
    invalid,      // a form field or an upload was refused; the text says why
  };
  Kind kind = Kind::io;
  std::string text;

  const std::string& message() const { return text; }
  friend bool operator==(const Error&, const Error&) = default;
};

inline Error io_error(std::string text) { return {Error::Kind::io, std::move(text)}; }

}  // namespace admin
