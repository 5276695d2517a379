/*
 * Keeps each secret in a file of its own and works out which folder holds those files. Reading and
 * adding both hash the (service, account) pair into a file name, so they agree on the path without
 * an index. Adding first prepares the folder, then writes a temporary file beside the item and
 * links it to the final name, while reading changes nothing on disk. The process-wide store is
 * built on first use; when no folder can be determined, it is a store that answers each call with
 * that error.
 */
#include "keystore/secret_store.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "keystore/ossl.hpp"

namespace keystore {
namespace fs = std::filesystem;
using detail::errno_text;

namespace {

std::unexpected<Error> keychain(std::string text) {
  return std::unexpected(Error{Error::Kind::Keychain, std::move(text)});
}

std::unexpected<Error> failure(const fs::path& path, int err) {
  return keychain(fmt::format("{}: {}", path.string(), errno_text(err)));
}

// Hex of SHA-256 over both texts, each with its length in front, so no two
// pairs share a name.
std::string item_name(std::string_view service, std::string_view account) {
  // The lengths keep the border between the texts: ("ab", "c") is hashed as length 2, "ab", length
  // 1, "c", while ("a", "bc") starts with length 1, though both pairs join to "abc".
  std::vector<unsigned char> input;
  for (const std::string_view part : {service, account}) {
    const std::uint64_t n = part.size();
    // Eight bytes, most significant first: a length of 258 gives six zero bytes, then 1 and 2. A
    // change of width or order would give every item a new name, and those already stored would no
    // longer be found.
    for (int i = 7; i >= 0; --i) {
      input.push_back(static_cast<unsigned char>(n >> (8 * i)));
    }
    input.insert(input.end(), part.begin(), part.end());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  return base::hex(std::span<const std::uint8_t>(digest, len));
}

}  // namespace

FileSecretStore::FileSecretStore(fs::path folder) : folder_(std::move(folder)) {}

fs::path FileSecretStore::item_path(std::string_view service, std::string_view account) const {
  return folder_ / item_name(service, account);
}

std::expected<std::optional<Secret>, Error> FileSecretStore::read(std::string_view service,
                                                                  std::string_view account) {
  const fs::path path = item_path(service, account);
  Secret data;
  const std::error_code err = base::read_regular(path, kMaxItem, data);
  // A missing item is a success with no value, so callers can tell it from a store that doesn't
  // work.
  if (err == std::errc::no_such_file_or_directory) {
    return std::nullopt;
  }
  if (err == std::errc::file_too_large) {
    return keychain(fmt::format("{}: too large for a stored secret", path.string()));
  }
  // This code is base's own and not an errno value, so EINVAL stands in for it in the message.
  if (err == base::FileErrc::not_regular_file) {
    return failure(path, EINVAL);
  }
  if (err) {
    return failure(path, err.value());
  }
  return data;
}

std::expected<void, Error> FileSecretStore::make_folder() const {
  std::error_code ec;
  // A bare relative name such as "chain" has no parent path, so there is nothing to create above
  // it.
  if (folder_.has_parent_path()) {
    fs::create_directories(folder_.parent_path(), ec);
  }
  if (ec) {
    return keychain(fmt::format("{}: {}", folder_.parent_path().string(), ec.message()));
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so it only leads on to the
  // checks below.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return failure(folder_, errno);
  }
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0) {
    return failure(folder_, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return keychain(fmt::format("{}: isn't a folder", folder_.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return keychain(fmt::format("{}: belongs to another user", folder_.string()));
  }
  // 0755 & 0077 is 0055, so such a folder is tightened; 0700 gives 0 and is left alone. The owner
  // was compared first, so another user's folder is refused before its mode could be changed.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder_.c_str(), 0700) != 0) {
    return failure(folder_, errno);
  }
  return {};
}

std::expected<bool, Error> FileSecretStore::add(std::string_view service, std::string_view account,
                                                ByteView data) {
  if (auto made = make_folder(); !made) {
    return std::unexpected(made.error());
  }
  const std::string name = item_name(service, account);
  const fs::path path = folder_ / name;

  // A private temporary file, complete and flushed before it gets the item's
  // name; link() never replaces, so of two racing writers one loses cleanly.
  static std::atomic<unsigned> counter{0};
  fs::path tmp;
  int fd = -1;
  // Process id and counter keep the names of concurrent writers apart. A file left by an earlier
  // process with the same id gives EEXIST, and the next attempt takes the next number; any other
  // error ends the loop at once.
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    tmp = folder_ / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      return failure(tmp, errno);
    }
  }
  if (fd < 0) {
    return failure(tmp, EEXIST);
  }

  base::UniqueFd file(fd);
  std::error_code ec = base::write_all(file.get(), data.data(), data.size());
  if (!ec) {
    ec = base::sync_file(file.get());
  }
  // The close runs in the initializer, so it happens after a failed write too; its error counts
  // only when nothing failed before it.
  if (const std::error_code closed = file.close(); !ec) {
    ec = closed;
  }
  if (ec) {
    ::unlink(tmp.c_str());
    return failure(tmp, ec.value());
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved here because the unlink below may overwrite errno.
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (link_err == EEXIST) {
      return false;
    }
    return failure(path, link_err);
  }
  // The new name is a change to the folder, so the folder is flushed as well. If that fails the
  // caller gets an error although the item is already in place, and a later add returns false.
  if (const std::error_code synced = base::sync_dir(folder_)) {
    return failure(folder_, synced.value());
  }
  return true;
}

// ---- the program's store ----

std::expected<fs::path, Error> default_keychain_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "mirravane-keychain";
  }
  fs::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && fs::path(h).is_absolute()) {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    // pw_dir points into this buffer, so the path is copied into home before the buffer goes away.
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && fs::path(found->pw_dir).is_absolute()) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) {
    return keychain("can't find the home folder");
  }
  return home / ".local" / "share" / "mirravane-keychain";
}

namespace {

// Lets default_secret_store() return a reference in every case; a missing home folder shows up as
// an ordinary error from read or add.
class UnavailableStore final : public SecretStore {
 public:
  explicit UnavailableStore(Error error) : error_(std::move(error)) {}
  std::expected<std::optional<Secret>, Error> read(std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  std::expected<bool, Error> add(std::string_view, std::string_view, ByteView) override {
    return std::unexpected(error_);
  }

 private:
  Error error_;
};

}  // namespace

SecretStore& default_secret_store() {
  // Initialized once even when threads race here, and not deleted, so the reference stays valid
  // while other statics are destroyed at exit. Later changes to the environment have no effect on
  // the folder chosen.
  static SecretStore* const store = []() -> SecretStore* {
    auto folder = default_keychain_folder();
    if (!folder) {
      return new UnavailableStore(folder.error());
    }
    return new FileSecretStore(*folder);
  }();
  return *store;
}

}  // namespace keystore
