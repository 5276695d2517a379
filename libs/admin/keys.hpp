#pragma once
// Owner-only files of the console, and private keys kept sealed in them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "admin/error.hpp"
#include "keystore/secret_store.hpp"

namespace admin {

using Path = std::filesystem::path;

// Stores the bytes readable by the owner only: base::replace_file through the
// path with its extension replaced by "tmp". The error names the file the
// failed step worked on: "{path}: {reason}".
std::expected<void, Error> write_private(const Path& path, std::string_view bytes);

namespace keys {

// The first line of a sealed key file.
inline constexpr std::string_view kSealedMagic = "MIRRAVANE-SEALED-1\n";

// The key's PEM text in the clear; none when there is no file. A key found in
// the clear is sealed and rewritten at once (a failure there is only printed).
// `store` is the account's secret store (the program's when null).
std::expected<std::optional<std::string>, Error> read(const Path& path,
                                                      keystore::SecretStore* store = nullptr);

// Seals the key's PEM text and stores it owner-only.
std::expected<void, Error> write(const Path& path, std::string_view key_pem,
                                 keystore::SecretStore* store = nullptr);

}  // namespace keys
}  // namespace admin
