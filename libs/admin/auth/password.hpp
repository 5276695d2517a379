#pragma once
// The admin password: "admin.json" holding an Argon2id PHC string, the rules a
// new password must meet, verification, and the random tokens of sessions.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/error.hpp"
#include "base/system.hpp"

namespace admin::auth {

// Stores bytes owner-only at a path (the console's private-file writer).
using PrivateWriter =
    std::function<std::expected<void, Error>(const std::filesystem::path&, std::string_view)>;

// Why hashing or storing a password failed (kinds rng, hashing, write).

inline constexpr std::string_view kAdminFile = "admin.json";
inline constexpr std::size_t kMinPasswordChars = 10;
inline constexpr std::size_t kMaxPasswordChars = 256;

// The password_hash of "admin.json" in `data_dir`, or none when the console
// is not set up (missing, unreadable or malformed file). Read afresh each call.
std::optional<std::string> stored_hash(const std::filesystem::path& data_dir);

// The same over the file's text: an object holding "password_hash" exactly
// once, as a string; other keys are skipped.
std::optional<std::string> parse_admin_file(std::string_view text);

// The exact bytes of "admin.json" for a PHC string (no final line feed).
std::string admin_file_text(std::string_view phc);

// Argon2id, v=19, m=19456, t=2, p=1, a 16-byte salt from `random`, 32 bytes out.
std::expected<std::string, Error> hash_password(std::string_view password,
                                                const base::RandomFill& random);

// True when `password` matches the PHC string, using the parameters it names;
// anything that does not parse as an Argon2id string is no match.
bool verify_password(std::string_view phc, std::string_view password);

// Hashes the password and replaces "admin.json" through `write`, whose error
// comes back as kind write with the same text. Slow and memory-hungry: run it
// on the blocking pool.
std::expected<void, Error> set_password(const std::filesystem::path& data_dir,
                                        std::string_view password, const base::RandomFill& random,
                                        const PrivateWriter& write);

// The first rule a proposed password breaks (kind invalid).
std::expected<void, Error> password_problem(std::string_view password, std::string_view confirm);

// 64 lower-case hex digits from 32 random bytes.
std::expected<std::string, Error> random_token(const base::RandomFill& random);

}  // namespace admin::auth
