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
    io,                // a file, folder or socket step failed: "{detail}" ("{path}: {reason}")
    seal,              // "{path}: encrypting the key: {detail}"
    unseal,            // "The stored private key can't be decrypted on this computer (was it
                       // copied from another one?): {detail}."
    make_certificate,  // "making certificate: {detail}"
    certificate,       // an uploaded certificate or key is refused: "{detail}"
    unusable_pair,     // "The certificate and key can't be used: {detail}."
    custom_key,        // the uploaded pair's key can't be read: "{detail} Upload the certificate
                       // again."
    bind,              // "admin port {port}: {detail}"
    no_free_port,      // "admin port {port} is in use, and no other port is free"
    rng,               // the entropy source failed: "{detail}"
    hashing,           // "hashing password: {detail}"
    write,             // "admin.json" could not be written: "{detail}"
    locked_out,        // "Too many wrong passwords. Try again in {detail} seconds."
    not_set_up,        // "Not set up."
    checks_busy,       // "Too many password checks at once. Try again in a moment."
    wrong_password,    // "Wrong password."
    boundary,          // "Invalid `boundary` for `multipart/form-data` request"
    stream,            // "Error parsing `multipart/form-data` request: {detail}"
    not_a_form,        // "Expected request with `Content-Type:
                       // application/x-www-form-urlencoded`"
    duplicate_query,   // "Failed to deserialize query string: duplicate field `{detail}`"
    body_too_large,    // "Failed to buffer the request body: length limit exceeded"
    unreadable_image,  // "The image couldn't be read: {detail}"
    invalid,           // a form field or an upload was refused: "{detail}"
  };
  Kind kind = Kind::io;
  std::string detail;
  std::string path;        // seal only
  std::uint16_t port = 0;  // bind and no_free_port only

  // The message shown on pages, in audit records and on standard error.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

inline Error io_error(std::string text) { return {Error::Kind::io, std::move(text)}; }

}  // namespace admin

template <>
struct fmt::formatter<admin::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const admin::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
