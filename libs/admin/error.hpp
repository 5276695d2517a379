#pragma once
// The admin component's error: what failed, and the text a person reads.
#include <string>
#include <utility>

namespace admin {

struct Error {
  enum class Kind {
    io,              // a file or folder could not be read or written
    seal,            // the key store could not seal a key
    unseal,          // a sealed key could not be opened on this account
    certificate,     // making, reading or using a certificate failed
    bind,            // no listening socket for the admin port
    rng,             // the entropy source failed
    hashing,         // the password hasher refused
    write,           // "admin.json" could not be written
    locked_out,      // too many wrong passwords from this address
    not_set_up,      // no admin password is stored
    wrong_password,  // the password did not match
    boundary,        // a multipart body without a usable boundary
    stream,          // a multipart body that is not well-formed
    invalid,         // a form field or an upload was refused; the text says why
  };
  Kind kind = Kind::io;
  std::string text;

  const std::string& message() const { return text; }
  friend bool operator==(const Error&, const Error&) = default;
};

inline Error io_error(std::string text) { return {Error::Kind::io, std::move(text)}; }

}  // namespace admin
