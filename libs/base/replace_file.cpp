/*
 * Writes the content to a temporary file, syncs and closes it, and only then renames it over the
 * target, so the target's name never leads to half-written bytes. The first step that fails ends
 * the call and is reported with its own path.
 */
#include "base/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "base/file.hpp"

namespace base {

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               const std::filesystem::path& temporary,
                                               std::string_view content, FileMode mode) {
  using Step = ReplaceError::Step;
  const auto failed = [](Step step, const std::filesystem::path& path, std::error_code code) {
    return std::unexpected(ReplaceError{step, path, code});
  };
  // unlink never follows a link. A failure here is left to the exclusive
  // create below, which then refuses whatever is still in the way.
  ::unlink(temporary.c_str());
  const mode_t perms = mode == FileMode::owner_only ? 0600 : 0666;
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
  if (!fd) {
    return failed(Step::create, temporary, last_error());
  }
  std::error_code ec = write_all(fd.get(), content);
  if (!ec) {
    ec = sync_file(fd.get());
  }
  // Closed even after a failed write or sync, but its error counts only when nothing failed before
  // it, so the first cause is the one reported.
  if (const std::error_code closed = fd.close(); !ec) {
    ec = closed;
  }
  if (ec) {
    return failed(Step::write, temporary, ec);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return failed(Step::rename, target, last_error());
  }
  // A bare name such as "a.json" has no parent path, so "." is flushed; for "data/file" it is
  // "data".
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  if (auto synced = sync_dir(folder)) {
    return failed(Step::flush_folder, folder, synced);
  }
  return {};
}

}  // namespace base
