#pragma once
// POSIX file steps shared by the secret store and the key files (internal).
#include <expected>
#include <filesystem>
#include <string_view>

#include "keystore/bytes.hpp"

namespace keystore::detail {

// Writes all bytes, retrying interrupted and continuing partial writes;
// returns 0 or the errno of the failure.
int write_all(int fd, ByteView data) noexcept;

// fsync, retried when interrupted; 0 or the errno.
int flush(int fd) noexcept;

// Flushes a folder's entries to the disk; 0 or the errno.
int flush_folder(const std::filesystem::path& folder) noexcept;

// Reads a whole file of at most `max` bytes into `out`. Returns 0, the errno
// of the failure, EISDIR for a folder, EINVAL for anything else that isn't a
// regular file, or EFBIG when the file is larger than `max`.
template <class Buffer>
int read_whole(const std::filesystem::path& path, std::size_t max, Buffer& out) noexcept;

}  // namespace keystore::detail
