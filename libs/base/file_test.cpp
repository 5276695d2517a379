/*
 * Exercises the file steps against real files, folders, a FIFO and /proc in a temporary folder.
 * The reader is tried at its limit, past it and from the middle of a file; the writer and the
 * flushes are tried on good and on unsuitable targets. The last test follows one raw descriptor
 * through its owners.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/temp_dir.hpp"

namespace {

using base::testing::read_text;
using base::testing::TempDir;
using base::testing::write_text;
namespace fs = std::filesystem;

// F_GETFD changes nothing and fails on a number that is not an open descriptor, so it probes
// without touching the file.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ReadRegular, TakesOnlyRegularFilesUpToTheLimit) {
  TempDir dir("mv-base");
  write_text(dir / "four", "abcd");
  write_text(dir / "empty", "");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  struct Case {
    const char* name;
    std::size_t max;
    std::error_code want;
    std::string text;
  } cases[] = {
      {"four", 4, {}, "abcd"},
      {"four", 100, {}, "abcd"},
      {"four", 3, std::make_error_code(std::errc::file_too_large), ""},
      {"empty", 0, {}, ""},
      {"missing", 100, std::make_error_code(std::errc::no_such_file_or_directory), ""},
      {"folder", 100, std::make_error_code(std::errc::is_a_directory), ""},
      {"fifo", 100, base::FileErrc::not_regular_file, ""},
  };
  for (const Case& c : cases) {
    // Starts non-empty so that the failing rows prove the buffer is cleared, and the good ones
    // that old text is replaced.
    std::string out = "left over";
    const std::error_code ec = base::read_regular(dir / c.name, c.max, out);
    // errno values compare equal whether the system or the generic category holds them.
    EXPECT_EQ(ec.default_error_condition(), c.want.default_error_condition())
        << c.name << " max " << c.max << ": " << ec.message();
    EXPECT_EQ(out, c.text) << c.name << " max " << c.max;
  }
  EXPECT_EQ(make_error_code(base::FileErrc::not_regular_file).message(), "not a regular file");
}

TEST(ReadRegular, RefusesAFileThatGrowsPastTheLimitWhileRead) {
  // Files under /proc are regular and report size 0, yet have content: what
  // the size said at the start does not bound what is read.
  std::string out;
  // The reported size 0 passes the first check; the first read then brings more than 16 bytes, and
  // the reader's own count refuses them.
  EXPECT_EQ(base::read_regular("/proc/self/status", 16, out), std::errc::file_too_large);
  EXPECT_TRUE(out.empty());
  ASSERT_FALSE(base::read_regular("/proc/self/status", 1 << 20, out));
  EXPECT_TRUE(out.starts_with("Name:")) << out;
}

TEST(ReadRegular, ReadsTheRestOfAnOpenFileIntoAnyByteBuffer) {
  TempDir dir("mv-base");
  // Three full chunks and 5 bytes, 49157 in all, so the reader has to grow its buffer several
  // times and end on a partial chunk.
  const std::string big(3 * base::detail::kReadChunk + 5, 'x');
  write_text(dir / "big", "head" + big);
  auto fd = base::open_for_reading(dir / "big");
  ASSERT_TRUE(fd.has_value());
  char head[4];
  // Moves the file offset past "head"; the reader must go on from there and not rewind.
  ASSERT_EQ(::read(fd->get(), head, sizeof head), 4);
  std::vector<unsigned char> out{1, 2, 3};
  // The limit is held against the whole file's size, 49161, not against what is left to read, so
  // the 4 bytes already taken must be allowed for.
  ASSERT_FALSE(base::read_regular(fd->get(), big.size() + 4, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), big);
}

TEST(WriteAll, WritesEveryByteAndReportsTheFailure) {
  TempDir dir("mv-base");
  const fs::path path = dir / "out";
  const std::string data(1 << 20, 'z');
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  EXPECT_FALSE(base::write_all(fd.get(), data));
  EXPECT_FALSE(base::sync_file(fd.get()));
  // Closing explicitly makes a failure visible; the destructor would drop it.
  EXPECT_FALSE(fd.close());
  EXPECT_EQ(read_text(path), data);

  base::UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  // The descriptor is valid but not open for writing, which write() reports as EBADF.
  EXPECT_EQ(base::write_all(read_only.get(), "x"), std::errc::bad_file_descriptor);
}

TEST(SyncDir, FlushesFoldersAndReportsWhatIsNotOne) {
  TempDir dir("mv-base");
  write_text(dir / "file", "x");
  EXPECT_FALSE(base::sync_dir(dir.path()));
  EXPECT_FALSE(base::sync_dir(""));  // the working directory
  EXPECT_EQ(base::sync_dir(dir / "missing"), std::errc::no_such_file_or_directory);
  // O_DIRECTORY makes the open itself fail on a plain file, before any flush.
  EXPECT_EQ(base::sync_dir(dir / "file"), std::errc::not_a_directory);
}

TEST(UniqueFd, ClosesOnceWhoeverHoldsIt) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    base::UniqueFd first(raw);
    base::UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    base::UniqueFd third;
    // Move assignment into an empty owner; the check after it shows that neither move closed the
    // descriptor.
    third = std::move(second);
    EXPECT_TRUE(is_open(raw));
  }
  // All three owners are gone here, and only the last held the number.
  EXPECT_FALSE(is_open(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  base::UniqueFd kept(raw);
  EXPECT_EQ(kept.release(), raw);
  EXPECT_FALSE(kept);
  // After release() the caller owns the descriptor, hence the plain close that follows.
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

}  // namespace
