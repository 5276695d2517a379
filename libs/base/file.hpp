#pragma once
// POSIX file steps for every component that keeps files: an owning descriptor,
// writes and flushes that go on after a signal, and a bounded reader of
// regular files that never waits on a FIFO put in a file's place.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace base {

// Failures of the file steps that are not operating-system errors.
enum class FileErrc {
  not_regular_file = 1,  // a FIFO, socket or device where a file was expected
};
const std::error_category& file_category();
std::error_code make_error_code(FileErrc e);

}  // namespace base

template <>
struct std::is_error_code_enum<base::FileErrc> : std::true_type {};

namespace base {

// errno as an error code.
std::error_code last_error();

// An open file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes now and reports what close() said: the last word on a written file.
  std::error_code close();

 private:
  int fd_ = -1;
};

// Writes all bytes, going on after interrupted and partial writes; a write
// that makes no progress is an I/O error.
std::error_code write_all(int fd, const void* data, std::size_t size);
inline std::error_code write_all(int fd, std::string_view data) {
  return write_all(fd, data.data(), data.size());
}

// fsync, retried when a signal interrupts it.
std::error_code sync_file(int fd);

// Flushes a folder's entries (a rename or a new name in it) to the disk. The
// empty path is the working directory. A file system that cannot flush a
// folder (EINVAL, EROFS) is no error: there is nothing more to be done.
std::error_code sync_dir(const std::filesystem::path& dir);

// Opens a file for reading, non-blocking so that a FIFO cannot stall the open.
std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path);

namespace detail {
inline constexpr std::size_t kReadChunk = 16384;
// The size of an open regular file of at most `max` bytes; EISDIR for a
// folder, FileErrc::not_regular_file for anything else, EFBIG past `max`.
std::expected<std::size_t, std::error_code> regular_size(int fd, std::size_t max);
// One read(), retried when interrupted: the bytes read, 0 at the end.
std::expected<std::size_t, std::error_code> read_some(int fd, void* into, std::size_t size);
}  // namespace detail

// Reads the rest of an open regular file of at most `max` bytes into `out`
// (any contiguous byte buffer with resize(), such as std::string, or a vector
// whose allocator wipes what it frees: the bytes pass through no other
// memory). Errors: those of detail::regular_size, EFBIG when the file grows
// past `max` while it is read, ENOMEM, or the operating system's. `out` is
// left empty on failure.
template <class Buffer>
std::error_code read_regular(int fd, std::size_t max, Buffer& out) noexcept {
  out.clear();
  auto size = detail::regular_size(fd, max);
  if (!size) {
    return size.error();
  }
  std::error_code ec;
  try {
    out.reserve(*size + detail::kReadChunk);
    std::size_t used = 0;
    for (;;) {
      out.resize(used + detail::kReadChunk);
      auto n = detail::read_some(fd, out.data() + used, detail::kReadChunk);
      if (!n) {
        ec = n.error();
        break;
      }
      if (*n == 0) {
        break;
      }
      if (*n > max - used) {
        ec = std::make_error_code(std::errc::file_too_large);
        break;
      }
      used += *n;
    }
    out.resize(used);
  } catch (const std::bad_alloc&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
  if (ec) {
    out.clear();
  }
  return ec;
}

// The same over a path: opened with open_for_reading, so a missing file is
// ENOENT and a FIFO is FileErrc::not_regular_file.
template <class Buffer>
std::error_code read_regular(const std::filesystem::path& path, std::size_t max,
                             Buffer& out) noexcept {
  out.clear();
  auto fd = open_for_reading(path);
  if (!fd) {
    return fd.error();
  }
  return read_regular(fd->get(), max, out);
}

}  // namespace base
