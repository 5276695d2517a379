/*
 * Keeps private keys sealed on disk and hands them back in the clear. keys::write seals the text
 * and passes the result to write_private, which swaps the file in through a temporary one.
 * keys::read uses the leading magic to choose between unsealing and taking the text as it stands,
 * and sends a key found in the clear back through keys::write.
 */
#include "admin/keys.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/replace_file.hpp"
#include "keystore/seal.hpp"

namespace admin {

namespace {

// Key files are a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxKeyFile = 1u << 20;

keystore::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<void, Error> write_private(const Path& path, std::string_view bytes) {
  Path tmp = path;
  tmp.replace_extension("tmp");
  auto written = base::replace_file(path, tmp, bytes, base::FileMode::owner_only);
  if (!written) {
    const base::ReplaceError& e = written.error();
    return std::unexpected(io_error(fmt::format("{}: {}", e.path.string(), e.code.message())));
  }
  return {};
}

namespace keys {

std::expected<void, Error> write(const Path& path, std::string_view key_pem,
                                 keystore::SecretStore* store) {
  auto sealed = store ? keystore::seal::seal(*store, bytes_of(key_pem))
                      : keystore::seal::seal(bytes_of(key_pem));
  // Sealing comes before any file access, so a failure here leaves an existing key file as it was.
  if (!sealed) {
    return std::unexpected(
        Error{.kind = Error::Kind::Seal, .detail = sealed.error().text(), .path = path.string()});
  }
  // No magic is added here: the sealed bytes must already begin with kSealedMagic, or read would
  // take them for a key in the clear.
  return write_private(path, {reinterpret_cast<const char*>(sealed->data()), sealed->size()});
}

std::expected<std::optional<std::string>, Error> read(const Path& path,
                                                      keystore::SecretStore* store) {
  auto fd = base::open_for_reading(path);
  std::string data;
  std::error_code ec = fd ? base::read_regular(fd->get(), kMaxKeyFile, data) : fd.error();
  if (ec == std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  if (ec) {
    return std::unexpected(io_error(fmt::format("{}: {}", path.string(), ec.message())));
  }
  if (data.starts_with(kSealedMagic)) {
    auto plain = store ? keystore::seal::unseal(*store, bytes_of(data))
                       : keystore::seal::unseal(bytes_of(data));
    if (!plain) {
      return std::unexpected(Error{Error::Kind::Unseal, plain.error().text()});
    }
    return std::string(plain->begin(), plain->end());
  }
  // A failed rewrite doesn't cost the caller the key: the text is still returned, and as the file
  // still lacks the magic, the next read tries again.
  if (auto sealed = write(path, data, store); !sealed) {
    base::log("admin", "key left unencrypted: " + sealed.error().text());
  }
  return data;
}

}  // namespace keys
}  // namespace admin
