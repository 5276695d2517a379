/*
 * Turns an error value into the sentence a person reads, choosing the wording by kind and filling
 * in the detail, path or port that the kind uses. Some kinds have a fixed text and ignore the
 * detail, others wrap it, and the rest pass it through unchanged. Nothing is stored, so the text
 * can be asked for repeatedly.
 */
#include "admin/error.hpp"

namespace admin {

std::string Error::text() const {
  switch (kind) {
    case Kind::Seal:
      return path + ": encrypting the key: " + detail;
    case Kind::Unseal:
      // The closing period is added here, so the detail comes without one: "bad tag" ends the
      // sentence as "bad tag."
      return "The stored private key can't be decrypted on this computer (was it copied from "
             "another one?): " +
             detail + ".";
    case Kind::MakeCertificate:
      return "making certificate: " + detail;
    case Kind::UnusablePair:
      return "The certificate and key can't be used: " + detail + ".";
    case Kind::CustomKey:
      return detail + " Upload the certificate again.";
    case Kind::Bind:
      return "admin port " + std::to_string(port) + ": " + detail;
    case Kind::NoFreePort:
      return "admin port " + std::to_string(port) + " is in use, and no other port is free";
    case Kind::Hashing:
      return "hashing password: " + detail;
    case Kind::LockedOut:
      // The detail is the bare number of seconds as text, such as "300"; the unit is added here.
      return "Too many wrong passwords. Try again in " + detail + " seconds.";
    case Kind::NotSetUp:
      return "Not set up.";
    case Kind::ChecksBusy:
      return "Too many password checks at once. Try again in a moment.";
    case Kind::WrongPassword:
      return "Wrong password.";
    case Kind::Boundary:
      return "Invalid `boundary` for `multipart/form-data` request";
    case Kind::Stream:
      return "Error parsing `multipart/form-data` request: " + detail;
    case Kind::NotAForm:
      return "Expected request with `Content-Type: application/x-www-form-urlencoded`";
    case Kind::DuplicateQuery:
      return "Failed to deserialize query string: duplicate field `" + detail + "`";
    case Kind::BodyTooLarge:
      return "Failed to buffer the request body: length limit exceeded";
    case Kind::UnreadableImage:
      return "The image couldn't be read: " + detail;
    // These kinds carry their whole message in the detail, so they leave the switch and share the
    // final return.
    case Kind::Io:
    case Kind::Certificate:
    case Kind::Rng:
    case Kind::Write:
    case Kind::Invalid:
      break;
  }
  return detail;
}

}  // namespace admin
