#pragma once
// The data directory: where it is, who holds it, and how every settings file in
// it is replaced.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file.hpp"
#include "base/replace_file.hpp"

namespace config {

// Failures of this module that are not operating-system errors.
enum class Errc {
  not_utf8 = 1,      // a settings file holds bytes that are not UTF-8
  shared_dir,        // the data directory is writable by others or sticky
  not_regular_file,  // a FIFO, socket or device where a settings file belongs
};
const std::error_category& error_category();
std::error_code make_error_code(Errc e);

}  // namespace config

template <>
struct std::is_error_code_enum<config::Errc> : std::true_type {};

namespace config {

using Path = std::filesystem::path;

// "MIRRAVANE_DATA_DIR" whenever it is set (even empty), otherwise
// default_data_dir(). Touches no file.
Path data_dir();

// $XDG_DATA_HOME/Mirravane when XDG_DATA_HOME is an absolute path, otherwise
// $HOME/.local/share/Mirravane ("." when HOME is unset).
Path default_data_dir();

// The open "server.lock" of a claimed data directory; the lock lasts as long
// as this object (and ends with the process).
class DirLock {
 public:
  DirLock(int fd, bool created_dir) : fd_(fd), created_dir_(created_dir) {}

  int fd() const { return fd_.get(); }
  // The claim made the data directory itself (it did not exist).
  bool created_dir() const { return created_dir_; }

 private:
  base::UniqueFd fd_;
  bool created_dir_ = false;
};

using Sleep = std::function<void(std::chrono::milliseconds)>;
// Sleeps the whole time, going on after a signal interrupts it.
void sleep_fully(std::chrono::milliseconds d);

inline constexpr int kClaimAttempts = 6;
inline constexpr std::chrono::milliseconds kClaimPause{500};

// Creates the directory, refuses a shared one (Errc::shared_dir), opens
// "server.lock" and takes an exclusive flock: claimed, none when another
// process holds it after every attempt, or the error.
std::expected<std::optional<DirLock>, std::error_code> claim_data_dir(
    const Path& dir, const Sleep& sleep = sleep_fully);

// Restricts the directory to its owner (0700, only when the mode differs), but
// only when it is default_data_dir() or `created` says the program made it: a
// directory the user named keeps the permissions the user gave it. Returns
// whether it changed anything.
std::expected<bool, std::error_code> restrict_data_dir(const Path& dir, bool created);

// "background.png", else "background.jpg", when it is a regular file
// (symbolic links followed); none otherwise.
std::optional<Path> own_background_path(const Path& dir);

// A regular file among `names` in `dir`, the first that is one.
std::optional<Path> first_regular_file(const Path& dir,
                                       std::initializer_list<std::string_view> names);

using base::FileMode;

// Replaces dir/name whole with base::replace_file through name + ".tmp",
// making the directory with its parents first.
std::expected<void, std::error_code> replace_file(const Path& dir, std::string_view name,
                                                  std::string_view content,
                                                  FileMode mode = FileMode::shared);

// Settings files are small; a larger one is refused rather than read into memory.
inline constexpr std::size_t kMaxSettingsFile = 16u << 20;

// The whole file's bytes. Only a regular file is read, and only up to `max`
// bytes (EFBIG past that); a folder gives EISDIR, anything else
// Errc::not_regular_file, so a FIFO in a file's place is never waited on.
std::expected<std::string, std::error_code> read_file(const Path& path,
                                                      std::size_t max = kMaxSettingsFile);

}  // namespace config
