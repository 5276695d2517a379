#include "admin/error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace admin {
namespace {

using Kind = Error::Kind;

TEST(AdminError, EachKindGivesItsText) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {{Kind::io, "/data/cert.pem: Permission denied"}, "/data/cert.pem: Permission denied"},
      {{.kind = Kind::seal, .detail = "Keychain: locked", .path = "/data/key.pem"},
       "/data/key.pem: encrypting the key: Keychain: locked"},
      {{Kind::unseal, "bad tag"},
       "The stored private key can't be decrypted on this computer (was it copied from another "
       "one?): bad tag."},
      {{Kind::make_certificate, "unknown error"}, "making certificate: unknown error"},
      {{Kind::certificate, "The private key doesn't belong to the certificate."},
       "The private key doesn't belong to the certificate."},
      {{Kind::unusable_pair, "ee key too small"},
       "The certificate and key can't be used: ee key too small."},
      {{Kind::custom_key, "custom-key.pem: Is a directory"},
       "custom-key.pem: Is a directory Upload the certificate again."},
      {{.kind = Kind::bind, .detail = "Cannot assign requested address", .port = 47801},
       "admin port 47801: Cannot assign requested address"},
      {{.kind = Kind::no_free_port, .port = 1024},
       "admin port 1024 is in use, and no other port is free"},
      {{Kind::rng, "OS random number generator failed"}, "OS random number generator failed"},
      {{Kind::hashing, "Memory allocation error"}, "hashing password: Memory allocation error"},
      {{Kind::write, "/data/admin.tmp: No space left on device"},
       "/data/admin.tmp: No space left on device"},
      {{Kind::locked_out, "300"}, "Too many wrong passwords. Try again in 300 seconds."},
      {{Kind::not_set_up}, "Not set up."},
      {{Kind::wrong_password}, "Wrong password."},
      {{Kind::checks_busy}, "Too many password checks at once. Try again in a moment."},
      {{Kind::boundary}, "Invalid `boundary` for `multipart/form-data` request"},
      {{Kind::stream, "incomplete part"},
       "Error parsing `multipart/form-data` request: incomplete part"},
      {{Kind::not_a_form},
       "Expected request with `Content-Type: application/x-www-form-urlencoded`"},
      {{Kind::duplicate_query, "m"}, "Failed to deserialize query string: duplicate field `m`"},
      {{Kind::body_too_large}, "Failed to buffer the request body: length limit exceeded"},
      {{Kind::unreadable_image, "truncated"}, "The image couldn't be read: truncated"},
      {{Kind::invalid, "Only PNG and JPEG images are accepted."},
       "Only PNG and JPEG images are accepted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

}  // namespace
}  // namespace admin
