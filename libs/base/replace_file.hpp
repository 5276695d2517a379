#pragma once
// The one way a file is replaced whole, so that a reader or a power cut finds
// the old content or the new, never a mixture or an empty file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace base {

enum class FileMode {
  shared,      // 0666 less the umask
  owner_only,  // 0600
};

// Where a replacement stopped, and the file that step worked on, so each
// caller can name the file in its own error text.
struct ReplaceError {
  enum class Step : std::uint8_t {
    create,        // making the temporary file; `path` is the temporary file
    write,         // writing, flushing or closing it; `path` is the temporary file
    rename,        // putting it in the target's place; `path` is the target
    flush_folder,  // flushing the folder's entries; `path` is the folder
  };
  Step step = Step::create;
  std::filesystem::path path;
  std::error_code code;
};

// Replaces `target` with `content`. `temporary` (in the target's folder) is
// removed first and made afresh with `mode`, so no link planted there is
// followed and no leftover's mode is kept (a folder in its place fails the
// create); the content is
// written and flushed to the disk, the file renamed onto `target` (a link in
// the target's place is replaced, never written through), and the folder
// flushed. A failure leaves the old target whole; a temporary file written
// before it stays behind.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& target,
                                               const std::filesystem::path& temporary,
                                               std::string_view content, FileMode mode);

}  // namespace base
