/*
 * Checks the password rules, the admin file's text, hashing, verification and tokens through their
 * public functions. Fixed or failing random sources and in-memory writers make salts and errors
 * predictable, so exact bytes and messages can be compared. Only the stored_hash test needs real
 * files, and it keeps them in a temporary directory.
 */
#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "admin/auth/password.hpp"
#include "base/system.hpp"
#include "base/temp_dir.hpp"

namespace admin::auth {
namespace {

// A fixed byte pattern, or a failing source.
base::RandomFill fixed(std::uint8_t byte) {
  // The byte is captured by value because the returned function outlives this call.
  return [byte](std::span<std::uint8_t> out) {
    std::memset(out.data(), byte, out.size());
    return true;
  };
}
bool broken(std::span<std::uint8_t>) { return false; }

// n counts units, not bytes: ten times the two-byte \xC3\xA9 is 20 bytes but 10 characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += unit;
  }
  return s;
}

TEST(PasswordProblem, ChecksLengthInCharactersThenEquality) {
  const std::string kShort = "The password must be at least 10 characters.";
  const std::string kLong = "The password must be at most 256 characters.";
  const std::string kDiffer = "The two passwords don't match.";
  struct Case {
    std::string what, password, confirm;
    std::optional<std::string> problem;
  };
  // The multi-byte rows tell characters from bytes: 256 four-byte characters are 1024 bytes and
  // still pass. Rows that break two rules pin the order, as 257 characters with an empty
  // confirmation are reported as too long and not as different. Spaces are neither trimmed nor
  // ignored.
  const std::vector<Case> cases = {
      {"9 chars", repeat("a", 9), repeat("a", 9), kShort},
      {"10 chars", repeat("a", 10), repeat("a", 10), std::nullopt},
      {"256 chars", repeat("a", 256), repeat("a", 256), std::nullopt},
      {"257 chars", repeat("a", 257), repeat("a", 257), kLong},
      {"10 two-byte chars", repeat("\xC3\xA9", 10), repeat("\xC3\xA9", 10), std::nullopt},
      {"256 four-byte chars", repeat("\xF0\x9F\x98\x80", 256), repeat("\xF0\x9F\x98\x80", 256),
       std::nullopt},
      {"257 four-byte chars", repeat("\xF0\x9F\x98\x80", 257), "", kLong},
      {"short and different", repeat("a", 9), "b", kShort},
      {"trailing space differs", "abcdefghijkl", "abcdefghijkl ", kDiffer},
      {"spaces count", "         x", "         x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = password_problem(c.password, c.confirm);
    // Success becomes an empty optional, so accepted and refused rows share one comparison, and
    // error() is read only after a refusal.
    EXPECT_EQ(got ? std::nullopt : std::optional(got.error().text()), c.problem);
  }
}

TEST(AdminFile, YieldsTheHashOnlyFromAWellFormedObject) {
  struct Case {
    std::string text;
    std::optional<std::string> hash;
  };
  // An empty hash is accepted because only the file's shape is judged here; verify_password later
  // refuses it for lacking the prefix. White space after the object is fine, other text is not.
  const std::vector<Case> cases = {
      {R"({"password_hash":"$argon2id$x"})", "$argon2id$x"},
      {" {\"other\": [1, {}], \"password_hash\": \"h\"}\n", "h"},
      {R"({"password_hash":""})", ""},
      {R"({"password_hash":5})", std::nullopt},
      {R"({"password_hash":"a","password_hash":"a"})", std::nullopt},
      {R"({"password_hash":"a"} x)", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["password_hash"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_admin_file(c.text), c.hash);
  }
}

TEST(AdminFile, IsReadAfreshAndRefusesInvalidUtf8) {
  base::testing::TempDir dir;
  EXPECT_EQ(stored_hash(dir.path()), std::nullopt);
  base::testing::write_text(dir / "admin.json", "{\"password_hash\": \"h\"}");
  EXPECT_EQ(stored_hash(dir.path()), "h");
  // Differs from the file before by a single 0xFF, a byte that cannot occur in UTF-8. The same
  // path now gives none, which also shows that the earlier answer was not kept.
  base::testing::write_text(dir / "admin.json", "{\"password_hash\": \"h\xFF\"}");
  EXPECT_EQ(stored_hash(dir.path()), std::nullopt);
}

TEST(SetPassword, WritesTheExactFileAndTheHashVerifies) {
  std::filesystem::path written_to;
  std::string bytes;
  PrivateWriter writer = [&](const std::filesystem::path& p,
                             std::string_view b) -> std::expected<void, Error> {
    written_to = p;
    // Copied because the view points at a temporary that is gone once set_password returns.
    bytes = b;
    return {};
  };
  ASSERT_TRUE(set_password("/data", "correct horse", fixed(0x11), writer).has_value());
  EXPECT_EQ(written_to, std::filesystem::path("/data/admin.json"));
  // 16 bytes of 0x11 in unpadded base64.
  const std::string prefix =
      "{\n  \"password_hash\": \"$argon2id$v=19$m=19456,t=2,p=1$ERERERERERERERERERERE";
  ASSERT_TRUE(bytes.starts_with(prefix)) << bytes;
  ASSERT_TRUE(bytes.ends_with("\"\n}"));
  auto phc = parse_admin_file(bytes);
  ASSERT_TRUE(phc.has_value());
  // The parameters up to the salt take 31 characters, the 16-byte salt 22 in unpadded base64, a
  // separator 1 and the 32-byte hash 43: 31 + 22 + 1 + 43 = 97.
  EXPECT_EQ(phc->size(), 97u);
  EXPECT_EQ(admin_file_text(*phc), bytes);
  EXPECT_TRUE(verify_password(*phc, "correct horse"));
  // One trailing space is enough to fail, so nothing is trimmed before hashing.
  EXPECT_FALSE(verify_password(*phc, "correct horse "));
}

TEST(SetPassword, ReportsEntropyAndWriteFailures) {
  PrivateWriter never_called = [](const std::filesystem::path&,
                                  std::string_view) -> std::expected<void, Error> {
    // Fails the test if the writer is reached after the random source has failed.
    ADD_FAILURE();
    return {};
  };
  EXPECT_EQ(set_password("/data", "pw", broken, never_called).error(),
            (admin::Error{admin::Error::Kind::Rng, "hashing password: rng failure"}));
  PrivateWriter failing = [](const std::filesystem::path&,
                             std::string_view) -> std::expected<void, Error> {
    return std::unexpected(io_error("/data/admin.tmp: Permission denied"));
  };
  // The writer's error comes back as kind Write with its text unchanged.
  EXPECT_EQ(set_password("/data", "pw", fixed(1), failing).error(),
            (admin::Error{admin::Error::Kind::Write, "/data/admin.tmp: Permission denied"}));
}

TEST(VerifyPassword, UsesTheStoredParametersAndRefusesOtherStrings) {
  // A cheap string with other parameters than new hashes get.
  char encoded[128] = {};
  // The array is 17 bytes with its terminator; the 16 passed below leaves that out of the salt.
  const char salt[] = "saltsaltsaltsalt";
  ASSERT_EQ(
      argon2id_hash_encoded(1, 64, 2, "right password", 14, salt, 16, 32, encoded, sizeof encoded),
      ARGON2_OK);
  EXPECT_TRUE(std::string_view(encoded).starts_with("$argon2id$v=19$m=64,t=1,p=2$"));
  EXPECT_TRUE(verify_password(encoded, "right password"));
  EXPECT_FALSE(verify_password(encoded, "wrong password"));
  // Swapping the 9-character name for the 8-character one leaves a well-formed string of another
  // variant, so it is the prefix check that refuses it. The garbage string passes that check and
  // fails in argon2's own parsing.
  std::string argon2i = encoded;
  argon2i.replace(0, 9, "$argon2i");
  for (std::string bad : {std::string(), std::string("$argon2id$garbage"), argon2i}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(verify_password(bad, "right password"));
  }
}

TEST(RandomToken, IsSixtyFourLowerCaseHexDigits) {
  // The byte 0x0a shows that a leading zero is kept, without which the token would be shorter than
  // 64 digits.
  EXPECT_EQ(random_token(fixed(0x0a)).value(), repeat("0a", 32));
  auto real = random_token(base::os_random).value();
  EXPECT_EQ(real.size(), 64u);
  EXPECT_EQ(real.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(random_token(broken).error().text(), "OS random number generator failed");
}

}  // namespace
}  // namespace admin::auth
