/*
 * Checks the wording of the admin error type through a table that pairs one error of each kind
 * with its exact text. Every row is tried twice, once by asking the error for its text and once by
 * formatting it with fmt, so the two ways of printing can't drift apart.
 */
#include "admin/error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace admin {
namespace {

using Kind = Error::Kind;

// The texts are compared whole, so changing a word or a period in the switch fails here until the
// matching row is changed too. A new kind needs its own row, since nothing here notices one that
// is missing.
TEST(AdminError, EachKindGivesItsText) {
  struct Case {
    Error error;
    std::string text;
  };
  // Rows that need only a kind and a detail are filled by position. Those with a path or port name
  // their fields, because these come later in the struct and a port without a detail would
  // otherwise need placeholders. Fields left out keep their defaults: an empty string, or port 0.
  const Case cases[] = {
      {{Kind::Io, "/data/cert.pem: Permission denied"}, "/data/cert.pem: Permission denied"},
      {{.kind = Kind::Seal, .detail = "Keychain: locked", .path = "/data/key.pem"},
       "/data/key.pem: encrypting the key: Keychain: locked"},
      {{Kind::Unseal, "bad tag"},
       "The stored private key can't be decrypted on this computer (was it copied from another "
       "one?): bad tag."},
      {{Kind::MakeCertificate, "unknown error"}, "making certificate: unknown error"},
      {{Kind::Certificate, "The private key doesn't belong to the certificate."},
       "The private key doesn't belong to the certificate."},
      {{Kind::UnusablePair, "ee key too small"},
       "The certificate and key can't be used: ee key too small."},
      {{Kind::CustomKey, "custom-key.pem: Is a directory"},
       "custom-key.pem: Is a directory Upload the certificate again."},
      {{.kind = Kind::Bind, .detail = "Cannot assign requested address", .port = 47801},
       "admin port 47801: Cannot assign requested address"},
      {{.kind = Kind::NoFreePort, .port = 1024},
       "admin port 1024 is in use, and no other port is free"},
      {{Kind::Rng, "OS random number generator failed"}, "OS random number generator failed"},
      {{Kind::Hashing, "Memory allocation error"}, "hashing password: Memory allocation error"},
      {{Kind::Write, "/data/admin.tmp: No space left on device"},
       "/data/admin.tmp: No space left on device"},
      {{Kind::LockedOut, "300"}, "Too many wrong passwords. Try again in 300 seconds."},
      {{Kind::NotSetUp}, "Not set up."},
      {{Kind::WrongPassword}, "Wrong password."},
      {{Kind::ChecksBusy}, "Too many password checks at once. Try again in a moment."},
      {{Kind::Boundary}, "Invalid `boundary` for `multipart/form-data` request"},
      {{Kind::Stream, "incomplete part"},
       "Error parsing `multipart/form-data` request: incomplete part"},
      {{Kind::NotAForm}, "Expected request with `Content-Type: application/x-www-form-urlencoded`"},
      {{Kind::DuplicateQuery, "m"}, "Failed to deserialize query string: duplicate field `m`"},
      {{Kind::BodyTooLarge}, "Failed to buffer the request body: length limit exceeded"},
      {{Kind::UnreadableImage, "truncated"}, "The image couldn't be read: truncated"},
      {{Kind::Invalid, "Only PNG and JPEG images are accepted."},
       "Only PNG and JPEG images are accepted."},
  };
  for (const auto& c : cases) {
    // The expected text labels a failure, which shows which row of the loop broke.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    // This goes through the fmt formatter specialization, which a direct call to text() would not
    // exercise.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

}  // namespace
}  // namespace admin
