/*
 * Chooses, claims and protects the data directory, and reads and replaces whole files in it.
 * claim_data_dir comes before restrict_data_dir: its DirLock records whether the directory was
 * new, and that is the `created` the second call needs. An empty path stands for the current
 * working directory. Failures are returned as std::error_code, those without a system error number
 * in a category of their own.
 */
#include "config/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace config {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "config"; }
  std::string message(int value) const override {
    // There is no default label, so a compiler that checks enum switches can point out an Errc
    // without a text. Other values reach the last return.
    switch (static_cast<Errc>(value)) {
      case Errc::not_utf8:
        return "stream did not contain valid UTF-8";
      case Errc::shared_dir:
        return "the directory is shared (writable by others or sticky); choose a directory of "
               "your own";
      case Errc::not_regular_file:
        return "not a regular file";
    }
    return "unknown error";
  }
};

using base::last_error;
using base::UniqueFd;

// Creates the directory with its parents; true when the directory itself was made.
std::expected<bool, std::error_code> make_dirs(const Path& dir) {
  if (dir.empty()) {
    return false;  // the current working directory
  }
  std::error_code ec;
  bool created = std::filesystem::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  return created;
}

}  // namespace

const std::error_category& error_category() {
  // Error codes compare their categories by address, so there must be one object for the whole
  // program.
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), error_category()}; }

Path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    return Path(xdg) / "Mirravane";
  }
  const char* home = std::getenv("HOME");
  // An empty HOME is used as it is and gives the relative ".local/share/Mirravane".
  return Path(home != nullptr ? home : ".") / ".local/share" / "Mirravane";
}

Path data_dir() {
  if (const char* dir = std::getenv("MIRRAVANE_DATA_DIR"); dir != nullptr) {
    return Path(dir);
  }
  return default_data_dir();
}

void sleep_fully(std::chrono::milliseconds d) {
  // Splits the time into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns. When a
  // signal interrupts the sleep, nanosleep stores the rest in `left`, so the loop continues from
  // there.
  timespec left{static_cast<time_t>(d.count() / 1000),
                static_cast<long>(d.count() % 1000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

std::expected<std::optional<DirLock>, std::error_code> claim_data_dir(const Path& dir,
                                                                      const Sleep& sleep) {
  auto created = make_dirs(dir);
  if (!created) {
    return std::unexpected(created.error());
  }

  // Another user could swap or read our files in a shared directory such as /tmp.
  struct stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) {
    return std::unexpected(last_error());
  }
  // Tested before "server.lock" is opened, so a refused directory gets no new file.
  if ((st.st_mode & (S_IWOTH | S_ISVTX)) != 0) {
    return std::unexpected(Errc::shared_dir);
  }

  const Path lock_path = dir / "server.lock";
  // O_CLOEXEC keeps the descriptor out of programs started later, which could otherwise hold the
  // lock after this process ends. The file's existence means nothing, only the flock does, so a
  // leftover is opened without truncating it.
  UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    return std::unexpected(last_error());
  }

  // Six attempts have five pauses of 500 ms between them, so a busy directory is given up after
  // about 2.5 seconds.
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // release hands the descriptor to DirLock; otherwise `fd` would close it on return and drop
      // the lock.
      return std::optional<DirLock>(DirLock(fd.release(), *created));
    }
    if (errno == EINTR) {
      --attempt;  // not an answer about the lock: ask again
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return std::unexpected(last_error());
    }
    if (attempt == kClaimAttempts) {
      return std::optional<DirLock>();
    }
    sleep(kClaimPause);
  }
}

std::expected<bool, std::error_code> restrict_data_dir(const Path& dir, bool created) {
  if (!created) {
    std::error_code ec;
    // Compares the directories themselves, so a link to the default or another spelling of it also
    // counts. If the comparison fails, the result is false and the permissions stay.
    bool is_default = !dir.empty() && std::filesystem::equivalent(dir, default_data_dir(), ec);
    if (!is_default) {
      return false;
    }
  }
  const char* p = dir.empty() ? "." : dir.c_str();
  struct stat st {};
  if (::stat(p, &st) != 0) {
    return std::unexpected(last_error());
  }
  // The mask includes the set-id and sticky bits, so 02700 counts as different from 0700.
  if ((st.st_mode & 07777) == 0700) {
    return false;
  }
  if (::chmod(p, 0700) != 0) {
    return std::unexpected(last_error());
  }
  return true;
}

std::optional<Path> first_regular_file(const Path& dir,
                                       std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    Path p = dir / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return p;
    }
  }
  return std::nullopt;
}

std::optional<Path> own_background_path(const Path& dir) {
  return first_regular_file(dir, {"background.png", "background.jpg"});
}

std::expected<void, std::error_code> replace_file(const Path& dir, std::string_view name,
                                                  std::string_view content, FileMode mode) {
  if (auto made = make_dirs(dir); !made) {
    return std::unexpected(made.error());
  }
  const Path target = dir / name;
  Path tmp = target;
  // Appends to the file name, so "config.json" becomes "config.json.tmp" in the same directory.
  // The name is fixed, so two writers of one file would share it and need a lock around them.
  tmp += ".tmp";
  if (auto replaced = base::replace_file(target, tmp, content, mode); !replaced) {
    return std::unexpected(replaced.error().code);
  }
  return {};
}

std::expected<std::string, std::error_code> read_file(const Path& path, std::size_t max) {
  std::string out;
  const std::error_code ec = base::read_regular(path, max, out);
  // Turned into this module's own code, so callers need not know base::FileErrc.
  if (ec == base::FileErrc::not_regular_file) {
    return std::unexpected(Errc::not_regular_file);
  }
  if (ec) {
    return std::unexpected(ec);
  }
  return out;
}

}  // namespace config
