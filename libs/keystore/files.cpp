/*
 * Wraps POSIX write, fsync and read so that each step returns 0 or an errno value and never
 * throws. Interrupted writes, syncs and reads are repeated. read_whole checks the type and size of
 * the opened descriptor, not of the path, so the file it checked is the file it reads.
 */
#include "keystore/files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keystore::detail {

int write_all(int fd, ByteView data) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no errno; without a fixed error the loop could spin forever.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int flush(int fd) noexcept {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int flush_folder(const std::filesystem::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = flush(fd);
  ::close(fd);
  return err;
}

template <class Buffer>
int read_whole(const std::filesystem::path& path, std::size_t max, Buffer& out) noexcept {
  // Non-blocking so a FIFO in the file's place can't stall the open; only
  // regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // out keeps its old contents here; later failures clear it.
  if (fd < 0) return errno;
  int err = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (static_cast<unsigned long long>(st.st_size) > max) {
    err = EFBIG;
  } else {
    // The buffer may throw when it grows, which would end the program in a noexcept function.
    try {
      out.clear();
      out.reserve(static_cast<std::size_t>(st.st_size));
      unsigned char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (n == 0) break;
        // Checked before the insert, so out never exceeds max.
        if (out.size() + static_cast<std::size_t>(n) > max) {
          err = EFBIG;  // grew while being read
          break;
        }
        out.insert(out.end(), chunk, chunk + n);
      }
      wipe(chunk, sizeof chunk);
    } catch (...) {
      err = ENOMEM;
    }
  }
  ::close(fd);
  if (err != 0) out.clear();
  return err;
}

// The template's body is visible only here, so a further buffer type needs its own line.
template int read_whole<Bytes>(const std::filesystem::path&, std::size_t, Bytes&) noexcept;
template int read_whole<Secret>(const std::filesystem::path&, std::size_t, Secret&) noexcept;

}  // namespace keystore::detail
