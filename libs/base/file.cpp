/*
 * Wraps the POSIX calls for opening, sizing, reading, writing and flushing files, and turns each
 * failure into an error code. UniqueFd owns a descriptor, with -1 as the mark for none. The two
 * functions in detail serve the read_regular templates: regular_size vets the open descriptor
 * first, then read_some is called until it returns 0.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace base {
namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int value) const override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::not_regular_file:
        return "not a regular file";
    }
    return "unknown error";
  }
};

}  // namespace

const std::error_category& file_category() {
  // One shared object is needed because error categories compare by address.
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) { return {static_cast<int>(e), file_category()}; }

// Call it right after the failed call, since a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    // The old descriptor is closed before this one is taken over, and other is left holding -1, so
    // its destructor closes nothing.
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

std::error_code UniqueFd::close() {
  if (fd_ < 0) {
    return {};
  }
  // Linux frees the descriptor even when close() fails: never retried.
  if (::close(release()) != 0) {
    return last_error();
  }
  return {};
}

std::error_code write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size != 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    // Without this a write that keeps returning 0 would loop forever, as size would never shrink.
    if (n == 0) {
      return std::make_error_code(std::errc::io_error);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return last_error();
    }
  }
  return {};
}

std::error_code sync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return last_error();
  }
  const std::error_code ec = sync_file(fd.get());
  if (ec == std::errc::invalid_argument || ec == std::errc::read_only_file_system) {
    return {};
  }
  return ec;
}

std::expected<UniqueFd, std::error_code> open_for_reading(const std::filesystem::path& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; regular_size can then
  // reject it by type.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return std::unexpected(last_error());
  }
  return fd;
}

namespace detail {

std::expected<std::size_t, std::error_code> regular_size(int fd, std::size_t max) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(last_error());
  }
  // Tested ahead of the general check, so that a folder gets its own error and not
  // not_regular_file.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(FileErrc::not_regular_file);
  }
  // This bounds only the size reported now; the reader must still count bytes, as the file may
  // grow.
  if (static_cast<std::uint64_t>(st.st_size) > max) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return static_cast<std::size_t>(st.st_size);
}

std::expected<std::size_t, std::error_code> read_some(int fd, void* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(last_error());
    }
  }
}

}  // namespace detail
}  // namespace base
