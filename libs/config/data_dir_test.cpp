/*
 * Exercises the data directory with real files, permissions and processes. The lock tests fork a
 * second process to hold or probe "server.lock", and pass claim_data_dir a sleep function that
 * records the pauses or acts during them, so no test waits for real. Environment variables are set
 * through ScopedEnv, and files live in a TempDir, so the user's own data directory is not
 * involved.
 */
#include "config/data_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "config/config.hpp"
#include "config/testing/support.hpp"

namespace {

using config::testing::mode_of;
using config::testing::read_text;
using config::testing::ScopedEnv;
using config::testing::TempDir;
using config::testing::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DataDir, ChosenFromTheEnvironment) {
  // Null and "" are separate cases: an empty MIRRAVANE_DATA_DIR still wins and gives an empty
  // path, while an empty or relative XDG_DATA_HOME is passed over for HOME.
  struct Case {
    const char* data_dir;  // MIRRAVANE_DATA_DIR, null = unset
    const char* xdg;       // XDG_DATA_HOME
    const char* home;      // HOME
    fs::path want;
  } cases[] = {
      {"rel/dir", "/xdg", "/home/u", "rel/dir"},
      {"", "/xdg", "/home/u", ""},
      {"/abs", nullptr, nullptr, "/abs"},
      {nullptr, "/xdg", "/home/u", "/xdg/Mirravane"},
      {nullptr, "", "/home/u", "/home/u/.local/share/Mirravane"},
      {nullptr, "relative", "/home/u", "/home/u/.local/share/Mirravane"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/Mirravane"},
      {nullptr, nullptr, "", ".local/share/Mirravane"},
      {nullptr, nullptr, nullptr, "./.local/share/Mirravane"},
  };
  for (const auto& c : cases) {
    ScopedEnv d("MIRRAVANE_DATA_DIR", c.data_dir);
    ScopedEnv x("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    // Paths compare element by element, which tells "./.local/share/Mirravane" for an unset HOME
    // from ".local/share/Mirravane" for an empty one.
    EXPECT_EQ(config::data_dir(), c.want)
        << (c.data_dir ? c.data_dir : "-") << " " << (c.xdg ? c.xdg : "-") << " "
        << (c.home ? c.home : "-");
  }
}

// A second process that holds "server.lock" until told to let go.
class LockHolder {
 public:
  // Uses two pipes: the child sends a byte on `ready` once it has the lock, then blocks on `go`
  // until the parent closes its end. The constructor returns only after the child has answered or
  // exited, so held() is settled from then on.
  explicit LockHolder(const fs::path& lock) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) {
      std::abort();
    }
    // Prepared before the fork, so the child has little left to do but make system calls.
    const std::string path = lock.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        ::_exit(1);
      }
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) {
        ::_exit(1);
      }
      (void)!::read(go[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    // Reads one byte if the lock was taken, or end of file if the child exited early. The end of
    // file can arrive only because the parent has already closed its own copy of the write end.
    held_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  // A copy would close the same pipe and wait for the same child a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { let_go(); }

  bool held() const { return held_; }
  // Closing the pipe ends the child's read and so the child. waitpid returns once it has exited,
  // so the lock is free when this function returns.
  void let_go() {
    if (pid_ <= 0) {
      return;
    }
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second call do nothing, as when the destructor follows an explicit let_go.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

// Whether another process could take the lock right now.
bool free_for_another_process(const fs::path& lock) {
  const std::string path = lock.string();
  // The child opens the file anew, because an flock belongs to the open file and an inherited
  // descriptor would share the parent's lock. Its exit status carries the answer, and a lock it
  // gains ends with it. A missing file counts as not free.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ClaimDataDir, BusyWhileAnotherProcessHoldsTheLockAfterSixAttempts) {
  TempDir tmp;
  LockHolder holder(tmp / "server.lock");
  ASSERT_TRUE(holder.held());
  std::vector<std::chrono::milliseconds> pauses;
  auto claim = config::claim_data_dir(tmp.path(), [&](auto d) { pauses.push_back(d); });
  ASSERT_TRUE(claim.has_value()) << claim.error().message();
  // Busy is not an error: the outer result has a value and the inner optional is empty.
  EXPECT_FALSE(claim->has_value());
  // Five pauses for six attempts, as nothing is gained by waiting after the last one.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(5, 500ms));
}

TEST(ClaimDataDir, SucceedsOnceTheOtherProcessLetsGo) {
  TempDir tmp;
  LockHolder holder(tmp / "server.lock");
  ASSERT_TRUE(holder.held());
  int pauses = 0;
  auto claim = config::claim_data_dir(tmp.path(), [&](auto) {
    // The lock is let go during the third pause, so the fourth attempt succeeds and no further
    // pause follows.
    if (++pauses == 3) {
      holder.let_go();
    }
  });
  ASSERT_TRUE(claim.has_value()) << claim.error().message();
  ASSERT_TRUE(claim->has_value());
  EXPECT_EQ(pauses, 3);
  EXPECT_FALSE(free_for_another_process(tmp / "server.lock"));
  // Destroying the DirLock closes the descriptor, which gives up the lock.
  claim->reset();
  EXPECT_TRUE(free_for_another_process(tmp / "server.lock"));
}

TEST(ClaimDataDir, CreatesTheDirectoryAndKeepsAStaleLockFile) {
  TempDir tmp;
  const fs::path dir = tmp / "a/b/data";
  auto fresh = config::claim_data_dir(dir, [](auto) { FAIL() << "no wait expected"; });
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_TRUE((*fresh)->created_dir());
  EXPECT_TRUE(fs::is_regular_file(dir / "server.lock"));
  // Needed before the second claim: even within one process, a second open of the file would
  // conflict with the lock still held.
  fresh->reset();

  write_text(dir / "server.lock", "left over");
  auto again = config::claim_data_dir(dir, [](auto) { FAIL() << "no wait expected"; });
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_FALSE((*again)->created_dir());
  // The old content survives, so claiming neither truncates nor recreates the file.
  EXPECT_EQ(read_text(dir / "server.lock"), "left over");
}

TEST(ClaimDataDir, RefusesASharedDirectory) {
  // Either bit is enough: 0777 and 0757 let others write, while 01755 has only the sticky bit.
  for (unsigned mode : {0777u, 01755u, 0757u}) {
    TempDir tmp;
    fs::permissions(tmp.path(), static_cast<fs::perms>(mode));
    auto claim = config::claim_data_dir(tmp.path());
    ASSERT_FALSE(claim.has_value()) << std::oct << mode;
    EXPECT_EQ(claim.error(), config::Errc::shared_dir);
    EXPECT_FALSE(fs::exists(tmp / "server.lock"));
  }
}

TEST(ClaimDataDir, ReportsOtherFailuresAtOnce) {
  TempDir tmp;
  write_text(tmp / "file", "x");
  // A plain file stands where a parent directory is needed, so creating the directory fails. The
  // sleep function fails the test if it is called, because only a busy lock is worth retrying.
  auto under_file = config::claim_data_dir(tmp / "file/data", [](auto) { FAIL(); });
  ASSERT_FALSE(under_file.has_value());

  fs::create_directory(tmp / "data");
  fs::create_directory(tmp / "data/server.lock");  // cannot be opened for writing
  auto dir_lock = config::claim_data_dir(tmp / "data", [](auto) { FAIL(); });
  ASSERT_FALSE(dir_lock.has_value());
  EXPECT_EQ(dir_lock.error(), std::errc::is_a_directory);
}

TEST(RestrictDataDir, OnlyTheDefaultOrACreatedDirectory) {
  TempDir tmp;
  // Moves the default directory into the temporary one, so default_data_dir() gives `def`.
  ScopedEnv xdg("XDG_DATA_HOME", tmp.path().c_str());
  const fs::path def = tmp / "Mirravane";
  const fs::path named = tmp / "named";
  fs::create_directory(def);
  fs::create_directory(named);
  // Set explicitly, because the mode of a new directory depends on the umask.
  fs::permissions(def, static_cast<fs::perms>(0755));
  fs::permissions(named, static_cast<fs::perms>(0755));

  // Comparing the result with a bool also fails when it holds an error.
  EXPECT_EQ(config::restrict_data_dir(named, false), false);
  EXPECT_EQ(mode_of(named), 0755u);
  EXPECT_EQ(config::restrict_data_dir(named, true), true);
  EXPECT_EQ(mode_of(named), 0700u);
  EXPECT_EQ(config::restrict_data_dir(named, true), false);  // already owner-only
  EXPECT_EQ(config::restrict_data_dir(def, false), true);
  EXPECT_EQ(mode_of(def), 0700u);
}

TEST(OwnBackground, PngWinsAndOnlyRegularFilesCount) {
  struct Case {
    std::vector<std::string> files;
    // Directories carrying an image's name, which must be passed over without hiding a real file
    // later in the order.
    std::vector<std::string> dirs;
    const char* want;  // null: none
  } cases[] = {
      {{"background.png", "background.jpg"}, {}, "background.png"},
      {{"background.jpg"}, {"background.png"}, "background.jpg"},
      {{}, {"background.png", "background.jpg"}, nullptr},
      {{}, {}, nullptr},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& f : c.files) {
      write_text(tmp / f, "img");
    }
    for (const auto& d : c.dirs) {
      fs::create_directory(tmp / d);
    }
    auto got = config::own_background_path(tmp.path());
    if (c.want) {
      EXPECT_EQ(got, tmp / c.want);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
  TempDir tmp;
  write_text(tmp / "real.png", "img");
  fs::create_symlink(tmp / "missing.png", tmp / "background.png");  // dangling: skipped
  fs::create_symlink(tmp / "real.png", tmp / "background.jpg");
  // The link is followed to judge the file, but the path returned is the link's own.
  EXPECT_EQ(config::own_background_path(tmp.path()), tmp / "background.jpg");
  EXPECT_EQ(config::own_background_path(tmp / "nowhere"), std::nullopt);
}

TEST(ReplaceFile, WritesWholeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path dir = tmp / "new/dir";
  ASSERT_TRUE(config::replace_file(dir, "a.json", "one\n").has_value());
  // The first call had to create the directories; this one replaces an existing file.
  ASSERT_TRUE(config::replace_file(dir, "a.json", "two\n").has_value());
  EXPECT_EQ(read_text(dir / "a.json"), "two\n");
  EXPECT_FALSE(fs::exists(dir / "a.json.tmp"));
}

TEST(ReplaceFile, TheSettingsFileIsSavedBesideALinkedTemporaryNotThroughIt) {
  TempDir tmp;
  write_text(tmp / "outside", "precious");
  fs::permissions(tmp / "outside", static_cast<fs::perms>(0644));
  fs::create_directory(tmp / "data");
  // Writing through this link would overwrite "outside", and setting the mode through it would
  // change that file's permissions. Both are checked below.
  fs::create_symlink(tmp / "outside", tmp / "data/config.json.tmp");
  ASSERT_TRUE(config::Config().save(tmp / "data").has_value());
  EXPECT_EQ(read_text(tmp / "outside"), "precious");
  EXPECT_EQ(mode_of(tmp / "outside"), 0644u);
  EXPECT_EQ(mode_of(tmp / "data/config.json"), 0600u);
}

TEST(ReplaceFile, AFailedRenameKeepsTheTargetAndReportsTheError) {
  TempDir tmp;
  fs::create_directories(tmp / "target.json/inside");  // a non-empty directory cannot be replaced
  auto r = config::replace_file(tmp.path(), "target.json", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(tmp / "target.json/inside"));

  write_text(tmp / "plain", "x");
  // The parent is a plain file, so this call fails at making the directory, before anything is
  // written.
  auto no_dir = config::replace_file(tmp / "plain/sub", "a.json", "new");
  ASSERT_FALSE(no_dir.has_value());
}

}  // namespace

TEST(ReadFile, OnlyRegularFilesUpToTheLimit) {
  TempDir tmp;
  write_text(tmp / "ten", "0123456789");
  // The limit is inclusive: ten bytes pass with a maximum of 10 and fail with 9.
  EXPECT_EQ(config::read_file(tmp / "ten", 10), "0123456789");
  auto over = config::read_file(tmp / "ten", 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), std::errc::file_too_large);
  fs::create_directory(tmp / "dir");
  EXPECT_EQ(config::read_file(tmp / "dir").error(), std::errc::is_a_directory);
  EXPECT_EQ(config::read_file(tmp / "none").error(), std::errc::no_such_file_or_directory);

  // A FIFO is refused, not waited on. The test keeps a writer open so that a
  // reader stuck on the FIFO can still be let go.
  const fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // On Linux, O_RDWR opens a FIFO without a peer, whereas a non-blocking open for writing only
  // would fail while nobody reads.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // Runs on its own thread so that the wait below can have a time limit.
  auto reading = std::async(std::launch::async, [&] { return config::read_file(fifo); });
  const bool quick = reading.wait_for(10s) == std::future_status::ready;
  ::close(writer);
  // The writer is closed by now, so a reader that was stuck sees end of file and this call can
  // return.
  auto got = reading.get();
  EXPECT_TRUE(quick) << "waited on a FIFO";
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), config::Errc::not_regular_file);
}
