/*
 * Turns a password into an Argon2id string, keeps it in a small JSON file and checks passwords
 * against it. Setting one runs through hash_password, admin_file_text and the caller's writer;
 * checking one runs through stored_hash, parse_admin_file and verify_password, so the second path
 * must accept what the first writes. Nothing is remembered between calls, and random bytes come
 * from the caller's source, whose failure ends the work with an error.
 */
#include "admin/auth/password.hpp"

#include <argon2.h>

#include <array>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "json/json.hpp"

namespace admin::auth {

namespace {

// Changing the costs affects new hashes only, since verification takes its parameters from the
// stored string. The memory is in KiB: 19456 / 1024 gives 19 MiB for one hash.
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;
constexpr std::size_t kMaxAdminFile = 64 * 1024;
// Only Argon2id strings verify; argon2_verify would also take the other variants.
constexpr std::string_view kPrefix = "$argon2id$";

}  // namespace

std::optional<std::string> parse_admin_file(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  const json::Value* hash = nullptr;
  // Walks the members instead of looking the key up, so that a repeated key is noticed; it refuses
  // the file even when both values agree.
  for (const auto& m : value->members()) {
    if (m.key != "password_hash") {
      continue;
    }
    if (hash != nullptr || !m.value.is_string()) {
      return std::nullopt;
    }
    hash = &m.value;
  }
  if (hash == nullptr) {
    return std::nullopt;
  }
  return hash->text();
}

std::optional<std::string> stored_hash(const std::filesystem::path& data_dir) {
  std::string text;
  // A true result means failure here, the reverse of the optionals around it.
  if (base::read_regular(data_dir / kAdminFile, kMaxAdminFile, text)) {
    return std::nullopt;
  }
  if (!base::valid_utf8(text)) {
    return std::nullopt;
  }
  return parse_admin_file(text);
}

std::string admin_file_text(std::string_view phc) {
  std::string out = "{\n  \"password_hash\": ";
  // append_string writes the surrounding quotes as well, so none are added here.
  json::append_string(out, phc);
  out += "\n}";
  return out;
}

std::expected<std::string, Error> hash_password(std::string_view password,
                                                const base::RandomFill& random) {
  std::array<std::uint8_t, kSaltLen> salt{};
  if (!random(salt)) {
    return std::unexpected(Error{Error::Kind::Rng, "hashing password: rng failure"});
  }
  std::string encoded(
      argon2_encodedlen(kTimeCost, kMemoryKib, kLanes, kSaltLen, kHashLen, Argon2_id), '\0');
  int rc =
      argon2id_hash_encoded(kTimeCost, kMemoryKib, kLanes, password.data(), password.size(),
                            salt.data(), salt.size(), kHashLen, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) {
    return std::unexpected(Error{Error::Kind::Hashing, argon2_error_message(rc)});
  }
  // The buffer has room for the terminator, so the text is cut at the first NUL, leaving 97
  // characters with these costs. A NUL kept in the string would make verify_password refuse it.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view phc, std::string_view password) {
  // argon2id_verify reads a C string and would stop at an embedded NUL, judging only the part
  // before it. The copy below supplies the terminator that a view need not have.
  if (!phc.starts_with(kPrefix) || phc.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string stored(phc);
  return argon2id_verify(stored.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::expected<void, Error> set_password(const std::filesystem::path& data_dir,
                                        std::string_view password, const base::RandomFill& random,
                                        const PrivateWriter& write) {
  // Hashing comes first, so a failure there returns before the writer is called and the existing
  // file stays as it was.
  auto phc = hash_password(password, random);
  if (!phc) {
    return std::unexpected(phc.error());
  }
  auto written = write(data_dir / kAdminFile, admin_file_text(*phc));
  if (!written) {
    return std::unexpected(Error{Error::Kind::Write, written.error().text()});
  }
  return {};
}

std::expected<void, Error> password_problem(std::string_view password, std::string_view confirm) {
  auto refused = [](std::string text) {
    return std::unexpected(Error{Error::Kind::Invalid, std::move(text)});
  };
  // Length is judged before equality, so a password that is both short and different is reported
  // as short.
  auto chars = base::scalar_count(password);
  if (chars < kMinPasswordChars) {
    return refused("The password must be at least " + std::to_string(kMinPasswordChars) +
                   " characters.");
  }
  if (chars > kMaxPasswordChars) {
    return refused("The password must be at most " + std::to_string(kMaxPasswordChars) +
                   " characters.");
  }
  if (password != confirm) {
    return refused("The two passwords don't match.");
  }
  return {};
}

std::expected<std::string, Error> random_token(const base::RandomFill& random) {
  std::array<std::uint8_t, 32> bytes{};
  // A failed source gives an error, not a token made of the zeros the array starts with.
  if (!random(bytes)) {
    return std::unexpected(Error{Error::Kind::Rng, "OS random number generator failed"});
  }
  return base::hex(bytes);
}

}  // namespace admin::auth
