#include "admin/error.hpp"

namespace admin {

std::string Error::text() const {
  switch (kind) {
    case Kind::seal:
      return path + ": encrypting the key: " + detail;
    case Kind::unseal:
      return "The stored private key can't be decrypted on this computer (was it copied from "
             "another one?): " +
             detail + ".";
    case Kind::make_certificate:
      return "making certificate: " + detail;
    case Kind::unusable_pair:
      return "The certificate and key can't be used: " + detail + ".";
    case Kind::custom_key:
      return detail + " Upload the certificate again.";
    case Kind::bind:
      return "admin port " + std::to_string(port) + ": " + detail;
    case Kind::no_free_port:
      return "admin port " + std::to_string(port) + " is in use, and no other port is free";
    case Kind::hashing:
      return "hashing password: " + detail;
    case Kind::locked_out:
      return "Too many wrong passwords. Try again in " + detail + " seconds.";
    case Kind::not_set_up:
      return "Not set up.";
    case Kind::checks_busy:
      return "Too many password checks at once. Try again in a moment.";
    case Kind::wrong_password:
      return "Wrong password.";
    case Kind::boundary:
      return "Invalid `boundary` for `multipart/form-data` request";
    case Kind::stream:
      return "Error parsing `multipart/form-data` request: " + detail;
    case Kind::not_a_form:
      return "Expected request with `Content-Type: application/x-www-form-urlencoded`";
    case Kind::duplicate_query:
      return "Failed to deserialize query string: duplicate field `" + detail + "`";
    case Kind::body_too_large:
      return "Failed to buffer the request body: length limit exceeded";
    case Kind::unreadable_image:
      return "The image couldn't be read: " + detail;
    case Kind::io:
    case Kind::certificate:
    case Kind::rng:
    case Kind::write:
    case Kind::invalid:
      break;
  }
  return detail;
}

}  // namespace admin
