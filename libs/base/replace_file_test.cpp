/*
 * Checks replace_file on real files in a scratch directory: the content and mode it leaves, links
 * in either file's place, and the step, path and code of a failure. Apart from one direct call,
 * the cases go through the local replace, which names the temporary after the target with ".tmp"
 * added. The tests rely on that name when they put a leftover, a link or a folder in its way.
 */
#include "base/replace_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/temp_dir.hpp"

namespace {

using base::FileMode;
using base::testing::read_text;
using base::testing::TempDir;
using base::testing::write_text;
using Step = base::ReplaceError::Step;
namespace fs = std::filesystem;

// stat follows links, so for a link this is the mode of the file it leads to. The mask drops the
// file type and keeps the nine permission bits: 0100644 gives 0644.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Sets the umask for the scope.
class Umask {
 public:
  // umask returns the mask it replaces, so one call sets the new one and saves the old. It holds
  // for the whole process, so without the destructor it would reach later tests.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::expected<void, base::ReplaceError> replace(const fs::path& target, std::string_view content,
                                                FileMode mode = FileMode::shared) {
  fs::path tmp = target;
  // Appends to the file name itself, where /= would add a path component. The temporary stays in
  // the target's folder, as rename can't cross file systems.
  tmp += ".tmp";
  return base::replace_file(target, tmp, content, mode);
}

TEST(ReplaceFile, TheNewContentReplacesTheOldWholeAndNoTemporaryStays) {
  TempDir dir;
  const fs::path target = dir / "a.json";
  ASSERT_TRUE(replace(target, "a longer first content\n"));
  // Shorter than the first content, so old bytes left behind would show after it.
  ASSERT_TRUE(replace(target, "two\n"));
  EXPECT_EQ(read_text(target), "two\n");
  ASSERT_TRUE(base::replace_file(target, dir / "a.tmp", "", FileMode::shared));
  EXPECT_EQ(read_text(target), "");
  EXPECT_FALSE(fs::exists(dir / "a.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));
}

TEST(ReplaceFile, TheNewFileHasTheModeAskedForWhateverWasThereBefore) {
  struct Case {
    const char* name;
    FileMode mode;
    unsigned want;
  } cases[] = {
      {"owner only", FileMode::owner_only, 0600},
      {"shared", FileMode::shared, 0666},
  };
  // With the umask at 0, shared gives the full 0666. Under a mask of 022 it would give 0644, and
  // the result would depend on who runs the test.
  const Umask mask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "file";
    // A looser leftover temporary and a target of another mode keep neither mode.
    write_text(dir / "file.tmp", "stale");
    fs::permissions(dir / "file.tmp", static_cast<fs::perms>(0666));
    write_text(target, "old");
    // 0640 is neither of the wanted modes, so a mode carried over from the old target would fail
    // the check.
    fs::permissions(target, static_cast<fs::perms>(0640));
    ASSERT_TRUE(replace(target, "new", c.mode));
    EXPECT_EQ(mode_of(target), c.want);
    EXPECT_EQ(read_text(target), "new");
  }
}

TEST(ReplaceFile, NeverWritesThroughALinkPlantedAsTheTemporaryFile) {
  struct Case {
    const char* name;
    FileMode mode;
    // When false, the link leads nowhere, and a create that followed it would bring the outside
    // file into being.
    bool outside_exists;
  } cases[] = {
      {"owner only", FileMode::owner_only, true},
      {"shared", FileMode::shared, true},
      {"dangling link", FileMode::shared, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path outside = dir / "outside";
    if (c.outside_exists) {
      write_text(outside, "precious");
      fs::permissions(outside, static_cast<fs::perms>(0644));
    }
    fs::create_directory(dir / "data");
    const fs::path target = dir / "data/file";
    fs::create_symlink(outside, dir / "data/file.tmp");

    ASSERT_TRUE(replace(target, "{}\n", c.mode));
    EXPECT_EQ(read_text(target), "{}\n");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
    // symlink_status looks at the link itself. Plain exists follows it and would report a leftover
    // dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data/file.tmp")));
    if (c.outside_exists) {
      EXPECT_EQ(read_text(outside), "precious");
      EXPECT_EQ(mode_of(outside), 0644u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
  }
}

// rename acts on the name key.pem, not on what it links to, so the link goes and the outside file
// keeps its text.
TEST(ReplaceFile, ALinkInTheTargetsPlaceIsReplacedNotWrittenThrough) {
  TempDir dir;
  write_text(dir / "outside", "precious");
  fs::create_symlink(dir / "outside", dir / "key.pem");
  ASSERT_TRUE(replace(dir / "key.pem", "sealed", FileMode::owner_only));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "key.pem")));
  EXPECT_EQ(read_text(dir / "key.pem"), "sealed");
  EXPECT_EQ(read_text(dir / "outside"), "precious");
}

TEST(ReplaceFile, AFailureNamesItsStepAndFileAndKeepsTheTarget) {
  TempDir dir;
  // A non-empty folder can neither be renamed over nor removed as a leftover.
  fs::create_directories(dir / "target.json/inside");
  // The temporary is written in full here; only the rename fails, since a file can't take a
  // folder's place.
  auto over_folder = replace(dir / "target.json", "new");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().step, Step::rename);
  EXPECT_EQ(over_folder.error().path, dir / "target.json");
  EXPECT_EQ(over_folder.error().code, std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(dir / "target.json/inside"));
  EXPECT_EQ(read_text(dir / "target.json.tmp"), "new");  // left for the next call to remove

  write_text(dir / "kept", "old");
  // unlink doesn't remove folders, so this one is still there when the exclusive create runs,
  // which then fails with file_exists.
  fs::create_directories(dir / "kept.tmp/blocked");
  auto blocked = replace(dir / "kept", "new");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().step, Step::create);
  EXPECT_EQ(blocked.error().path, dir / "kept.tmp");
  EXPECT_EQ(blocked.error().code, std::errc::file_exists);
  EXPECT_EQ(read_text(dir / "kept"), "old");

  auto no_folder = replace(dir / "none/file", "new");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step, Step::create);
  EXPECT_EQ(no_folder.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
