#pragma once
// The admin component's one error type: what failed, the detail the system or
// a library gave, and the text a person reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace admin {

struct Error {
  enum class Kind {
    Io,               // a file, folder or socket step failed: "{detail}" ("{path}: {reason}")
    Seal,             // "{path}: encrypting the key: {detail}"
    Unseal,           // "The stored private key can't be decrypted on this computer (was it
                      // copied from another one?): {detail}."
    MakeCertificate,  // "making certificate: {detail}"
    Certificate,      // an uploaded certificate or key is refused: "{detail}"
    UnusablePair,     // "The certificate and key can't be used: {detail}."
    CustomKey,        // the uploaded pair's key can't be read: "{detail} Upload the certificate
                      // again."
    Bind,             // "admin port {port}: {detail}"
    NoFreePort,       // "admin port {port} is in use, and no other port is free"
    Rng,              // the entropy source failed: "{detail}"
    Hashing,          // "hashing password: {detail}"
    Write,            // "admin.json" could not be written: "{detail}"
    LockedOut,        // "Too many wrong passwords. Try again in {detail} seconds."
    NotSetUp,         // "Not set up."
    ChecksBusy,       // "Too many password checks at once. Try again in a moment."
    WrongPassword,    // "Wrong password."
    Boundary,         // "Invalid `boundary` for `multipart/form-data` request"
    Stream,           // "Error parsing `multipart/form-data` request: {detail}"
    NotAForm,         // "Expected request with `Content-Type:
                      // application/x-www-form-urlencoded`"
    DuplicateQuery,   // "Failed to deserialize query string: duplicate field `{detail}`"
    BodyTooLarge,     // "Failed to buffer the request body: length limit exceeded"
    UnreadableImage,  // "The image couldn't be read: {detail}"
    Invalid,          // a form field or an upload was refused: "{detail}"
  };
  Kind kind = Kind::Io;
  std::string detail;
  std::string path;        // Seal only
  std::uint16_t port = 0;  // Bind and NoFreePort only

  // The message shown on pages, in audit records and on standard error.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

inline Error io_error(std::string text) { return {Error::Kind::Io, std::move(text)}; }

}  // namespace admin

template <>
struct fmt::formatter<admin::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const admin::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
