/*
 * Checks the audit log against real files in temporary folders: the text of a line, the size
 * bounds, rotation, reading back, and what happens when the log's place is taken or writing fails.
 * Most log tests prepare a logs folder, open a log on it, record events and then inspect the files
 * and the captured diagnostic lines. Sizes are exact to the byte, with fields_for_size padding a
 * line to a chosen length. Some tests change process-wide state, namely the umask, the file size
 * limit and a signal handler, and put it back before they end.
 */
#include "audit/audit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/temp_dir.hpp"
#include "base/testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using audit::AuditLog;
using base::testing::read_text;
using base::testing::TempDir;
using base::testing::write_text;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Members are added in the order listed, so a test can pass keys unsorted and see what the line
// does with them.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, value] : members) {
    v.add(k, value);
  }
  return v;
}

// As wide as the 24-character times the log writes itself, so a size worked out with this time
// also holds for lines made by record().
constexpr std::string_view kTime = "2024-05-06T07:08:09.010Z";

// Fields that make a line of exactly `size` bytes, newline included.
json::Value fields_for_size(std::size_t size) {
  // Measures the line with an empty pad, then adds one byte per 'x', which needs no escaping. With
  // event "e" the base is 57 bytes, so a size of 60 gives three; a size below 57 would wrap the
  // unsigned subtraction.
  const std::size_t base =
      audit::line(kTime, "e", object({{"pad", json::Value::string("")}})).size();
  return object({{"pad", json::Value::string(std::string(size - base, 'x'))}});
}

// The cases sit on the edges of the calculation: a time before 1970, the leap day that 2000 has
// and the last second of February in 2100, which has none, and 2147483648 seconds, one more than a
// signed 32-bit count holds. 1999 microseconds must give 001, not 002.
TEST(AuditTime, CivilDateWithTruncatedMilliseconds) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point at;
    const char* want;
  } cases[] = {
      {system_clock::time_point{} + milliseconds(999), "1970-01-01T00:00:00.999Z"},
      {system_clock::time_point{} + microseconds(1999), "1970-01-01T00:00:00.001Z"},
      {system_clock::time_point{} - seconds(5), "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} + seconds(951782400), "2000-02-29T00:00:00.000Z"},
      {system_clock::time_point{} + seconds(951868799), "2000-02-29T23:59:59.000Z"},
      {system_clock::time_point{} + seconds(4107542399) + milliseconds(5),
       "2100-02-28T23:59:59.005Z"},
      {system_clock::time_point{} + seconds(2147483648), "2038-01-19T03:14:08.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit::time_text(c.at), c.want);
  }
  EXPECT_EQ(audit::now_rfc3339().size(), 24u);
}

// Byte order puts "B" (0x42) before "a" (0x61) and both before the two-byte key starting with
// 0xc3. Only the top level is sorted: the nested object keeps "z" before "y". Null as the whole of
// the fields adds nothing, while a null member is written; likewise an empty object adds nothing,
// but an empty array goes under "value".
TEST(AuditLine, TimeAndEventFirstThenKeysInByteOrder) {
  struct Case {
    json::Value fields;
    std::string want;
  } cases[] = {
      {json::Value(), R"({"time":"T","event":"server_stopped"})"},
      {object({{"b", json::Value::number(std::uint64_t{2})},
               {"a", json::Value::string("x")},
               {"time", json::Value::string("caller")},
               {"event", json::Value::string("caller")}}),
       R"({"time":"T","event":"server_stopped","a":"x","b":2})"},
      {object({{"\xc3\xa9", json::Value::boolean(true)},
               {"a", json::Value()},
               {"B", json::Value::array({json::Value::number(std::int64_t{-1})})},
               {"n", object({{"z", json::Value::number(std::uint64_t{1})},
                             {"y", json::Value::string("q\"\n")}})}}),
       "{\"time\":\"T\",\"event\":\"server_stopped\",\"B\":[-1],\"a\":null,"
       "\"n\":{\"z\":1,\"y\":\"q\\\"\\n\"},\"\xc3\xa9\":true}"},
      {json::Value::string("text"), R"({"time":"T","event":"server_stopped","value":"text"})"},
      {json::Value::number(std::uint64_t{5}), R"({"time":"T","event":"server_stopped","value":5})"},
      {json::Value::array(), R"({"time":"T","event":"server_stopped","value":[]})"},
      {json::Value::object(), R"({"time":"T","event":"server_stopped"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit::line("T", "server_stopped", c.fields), c.want + "\n");
  }
}

TEST(AuditLine, TruncatedPast8192Bytes) {
  const std::string exact = audit::line(kTime, "e", fields_for_size(8192));
  EXPECT_EQ(exact.size(), 8192u);
  // The size alone doesn't show which branch ran, so this looks for the padding that a truncated
  // line would have lost.
  EXPECT_NE(exact.find("\"pad\":\"xxx"), std::string::npos);

  const std::string over = audit::line(kTime, "e", fields_for_size(8193));
  EXPECT_EQ(over, std::string("{\"time\":\"") + std::string(kTime) +
                      "\",\"event\":\"e\",\"truncated\":true}\n");
}

TEST(AuditLog, AppendsLinesToANewOwnerOnlyFile) {
  TempDir tmp;
  base::FakeClock clock;
  clock.set_wall(system_clock::time_point{} + seconds(951782400) + milliseconds(42));
  base::testing::LogCapture said;
  // With no umask in force, the mode checked below comes from the open call itself and not from
  // the environment of the test run.
  const mode_t old = ::umask(0);
  // The log keeps only a pointer to the clock, so the clock is declared first and outlives it.
  AuditLog log = AuditLog::open(tmp / "data", {.clock = &clock});
  ::umask(old);
  ASSERT_TRUE(log.enabled());
  log.record("server_started", object({{"version", json::Value::string("0.3.0")}}));
  log.record("server_stopped");
  const fs::path file = tmp / "data/logs/audit.jsonl";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      read_text(file),
      "{\"time\":\"2000-02-29T00:00:00.042Z\",\"event\":\"server_started\",\"version\":\"0.3.0\"}\n"
      "{\"time\":\"2000-02-29T00:00:00.042Z\",\"event\":\"server_stopped\"}\n");
  EXPECT_TRUE(said.lines().empty());

  // A reopened log appends after what is there.
  AuditLog again = AuditLog::open(tmp / "data", {.clock = &clock});
  again.record("x");
  const std::string text = read_text(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// Starts from a file of 999,000 bytes, whose size the log picks up on opening. A line of 999 bytes
// brings it to 999,999, exactly the bound, and stays; one of 1000 would make 1,000,000, so it goes
// to a new file.
TEST(AuditLog, RotatesOnlyWhenTheLineWouldPassTheBound) {
  struct Case {
    std::size_t line;
    bool rotates;
  } cases[] = {{999, false}, {1000, true}};
  for (const auto& c : cases) {
    TempDir tmp;
    fs::create_directories(tmp / "logs");
    write_text(tmp / "logs/audit.jsonl", std::string(999'000, 'o'));
    AuditLog log = AuditLog::open(tmp.path());
    log.record("e", fields_for_size(c.line));
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(tmp / "logs/audit.1.jsonl"), 999'000u);
      EXPECT_EQ(fs::file_size(tmp / "logs/audit.jsonl"), c.line);
    } else {
      EXPECT_FALSE(fs::exists(tmp / "logs/audit.1.jsonl"));
      EXPECT_EQ(fs::file_size(tmp / "logs/audit.jsonl"), 999'999u);
      log.record("e", fields_for_size(60));  // now full: the next line rotates
      EXPECT_EQ(fs::file_size(tmp / "logs/audit.1.jsonl"), 999'999u);
      EXPECT_EQ(fs::file_size(tmp / "logs/audit.jsonl"), 60u);
    }
  }
  TempDir empty;
  AuditLog log = AuditLog::open(empty.path());
  log.record("e", fields_for_size(8192));  // an empty file takes any line
  EXPECT_FALSE(fs::exists(empty / "logs/audit.1.jsonl"));
}

TEST(AuditLog, RotationMovesEveryFileUpAndDropsTheNinth) {
  TempDir tmp;
  const fs::path logs = tmp / "logs";
  fs::create_directories(logs);
  write_text(logs / "audit.jsonl", std::string(999'999, 'c'));
  for (int n = 1; n <= 9; ++n) {
    // Each file holds its own number, so its content tells where it came from after the move.
    write_text(logs / fmt::format("audit.{}.jsonl", n), fmt::format("{}\n", n));
  }
  // The umask stays cleared through record() as well, because the rotation makes that call create
  // the new audit.jsonl whose mode is checked.
  const mode_t old = ::umask(0);
  AuditLog log = AuditLog::open(tmp.path());
  log.record("after");
  ::umask(old);
  for (int n = 2; n <= 9; ++n) {
    EXPECT_EQ(read_text(logs / fmt::format("audit.{}.jsonl", n)), fmt::format("{}\n", n - 1));
  }
  EXPECT_EQ(fs::file_size(logs / "audit.1.jsonl"), 999'999u);
  EXPECT_NE(read_text(logs / "audit.jsonl").find("\"event\":\"after\""), std::string::npos);
  EXPECT_FALSE(fs::exists(logs / "audit.10.jsonl"));
  struct stat st {};
  ASSERT_EQ(::stat((logs / "audit.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto all = AuditLog::read_all(tmp.path());
  ASSERT_TRUE(all.has_value());
  // The old number 9 is gone, the former current file follows "1", and the new record comes last.
  EXPECT_TRUE(all->starts_with("8\n7\n6\n5\n4\n3\n2\n1\nccc"));
}

TEST(AuditLog, ManyWritersNeverSplitALine) {
  TempDir tmp;
  AuditLog log = AuditLog::open(tmp.path());
  // A line here is 7063 bytes, below the truncation limit. A file takes 141 of them (995,883
  // bytes), so the 360 lines fill two files and leave 78 in a third.
  constexpr int kThreads = 6, kEach = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        log.record("e", object({{"t", json::Value::number(std::uint64_t(t))},
                                {"pad", json::Value::string(std::string(7000, 'p'))}}));
      }
    });
  }
  // read_all works on the files without the log's mutex, so the writers must be done before it is
  // called.
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_TRUE(fs::exists(tmp / "logs/audit.1.jsonl"));  // about 2.5 MB: rotated twice
  auto all = AuditLog::read_all(tmp.path());
  ASSERT_TRUE(all.has_value());
  std::size_t lines = 0, start = 0;
  while (start < all->size()) {
    const std::size_t end = all->find('\n', start);
    // Must stop the test on failure: npos plus one is 0, which would send the loop back to the
    // start without end.
    ASSERT_NE(end, std::string::npos);
    // Two lines written into each other would not parse, and the count after the loop shows that
    // none was lost in a rotation.
    EXPECT_TRUE(json::parse(std::string_view(*all).substr(start, end - start)).has_value());
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kEach});
  for (int n = 0; n <= 9; ++n) {
    const fs::path p =
        n == 0 ? tmp / "logs/audit.jsonl" : tmp / fmt::format("logs/audit.{}.jsonl", n);
    if (fs::exists(p)) {
      EXPECT_LE(fs::file_size(p), audit::kMaxFile);
    }
  }
}

TEST(AuditLog, ReadAllGivesTheOldestFirst) {
  TempDir tmp;
  fs::create_directories(tmp / "logs");
  write_text(tmp / "logs/audit.3.jsonl", "three\n");
  write_text(tmp / "logs/audit.1.jsonl", "one\n");
  write_text(tmp / "logs/audit.jsonl", "current\n");
  // Number 2 is missing between 3 and 1, and such a gap is skipped. A folder without any logs
  // gives empty text, not an error.
  EXPECT_EQ(AuditLog::read_all(tmp.path()), "three\none\ncurrent\n");
  TempDir none;
  EXPECT_EQ(AuditLog::read_all(none.path()), "");

  // Unlike a missing file, something in a log's place that can't be read as a file fails the whole
  // call, even though the other files are readable.
  fs::create_directory(tmp / "logs/audit.2.jsonl");  // unreadable as a file
  EXPECT_FALSE(AuditLog::read_all(tmp.path()).has_value());
}

TEST(AuditLog, ReadAllTakesFilesUpToItsBoundButNoLargerOnes) {
  TempDir tmp;
  fs::create_directories(tmp / "logs");
  // The bound applies to each file, not to the sum: two files of 8,388,608 bytes are returned
  // together, while a single byte more in one of them is refused.
  const std::string full(audit::kMaxRead, 'x');
  write_text(tmp / "logs/audit.1.jsonl", full);
  write_text(tmp / "logs/audit.jsonl", full);
  auto all = AuditLog::read_all(tmp.path());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->size(), 2 * full.size());

  write_text(tmp / "logs/audit.jsonl", full + "y");
  all = AuditLog::read_all(tmp.path());
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), std::errc::file_too_large);
}

TEST(AuditLog, ReadAllRefusesAFifoInsteadOfWaitingOnIt) {
  TempDir tmp;
  fs::create_directories(tmp / "logs");
  write_text(tmp / "logs/audit.jsonl", "current\n");
  const fs::path fifo = tmp / "logs/audit.4.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer held open so that a reader stuck on the FIFO can still be let go.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // Runs on its own thread so that a call stuck on the FIFO can be timed from here.
  auto reading = std::async(std::launch::async, [&] { return AuditLog::read_all(tmp.path()); });
  // Noted before the writer is closed. Closing it gives a stuck reader its end of file, so get()
  // returns and the test can report the failure instead of hanging.
  const bool quick = reading.wait_for(seconds(10)) == std::future_status::ready;
  ::close(writer);
  auto got = reading.get();
  EXPECT_TRUE(quick) << "waited on a FIFO";
  EXPECT_FALSE(got.has_value());
}

TEST(AuditLog, ALinkInTheLogsPlaceIsNeverFollowed) {
  TempDir tmp;
  fs::create_directories(tmp / "logs");
  write_text(tmp / "elsewhere", "precious\n");
  fs::create_symlink(tmp / "elsewhere", tmp / "logs/audit.jsonl");
  base::testing::LogCapture said;
  AuditLog log = AuditLog::open(tmp.path());
  // Recording on the disabled log must neither reach the link's target nor add a second message.
  log.record("server_started");
  EXPECT_FALSE(log.enabled());
  EXPECT_EQ(read_text(tmp / "elsewhere"), "precious\n");
  ASSERT_EQ(said.lines().size(), 1u);
  EXPECT_TRUE(said.lines()[0].starts_with("audit: can't open ")) << said.lines()[0];
  EXPECT_TRUE(said.lines()[0].ends_with("; not logging")) << said.lines()[0];
}

// The two rounds take different paths in open_current. Without a reader, the open fails with
// ENXIO; with one, it succeeds and the check for a regular file refuses it. Both end in the same
// error, so one expected message serves for both.
TEST(AuditLog, AFifoInTheLogsPlaceNeitherStallsNorIsUsed) {
  for (const bool with_reader : {false, true}) {
    SCOPED_TRACE(with_reader ? "a reader holds the FIFO open" : "nobody reads the FIFO");
    TempDir tmp;
    fs::create_directories(tmp / "logs");
    const fs::path fifo = tmp / "logs/audit.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With a reader an open for writing succeeds at once, so only the file
    // type check keeps records out of the FIFO.
    const int reader = with_reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    base::testing::LogCapture said;
    auto opening = std::async(std::launch::async, [&] {
      AuditLog log = AuditLog::open(tmp.path());
      log.record("server_started");
      return log.enabled();
    });
    // Only the round without a reader can block in open, so only that one is timed. Opening the
    // reading end releases a stuck writer.
    if (!with_reader && opening.wait_for(seconds(10)) != std::future_status::ready) {
      // Let a stuck open go so the test can report instead of hanging.
      ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
      ADD_FAILURE() << "start-up waited on a FIFO";
    }
    EXPECT_FALSE(opening.get());
    if (reader >= 0) {
      char byte = 0;
      // The reader doesn't block: an empty FIFO gives 0 or -1, and only a byte that was really
      // written gives 1.
      EXPECT_LE(::read(reader, &byte, 1), 0) << "a record went into the FIFO";
      ::close(reader);
    }
    ASSERT_EQ(said.lines().size(), 1u);
    EXPECT_EQ(said.lines()[0], "audit: can't open " + fifo.string() + ": " +
                                   std::error_code(base::FileErrc::not_regular_file).message() +
                                   "; not logging");
  }
}

TEST(AuditLog, OpenFailureDisablesQuietlyAfterOneMessage) {
  TempDir tmp;
  // A plain file named "logs" keeps the folder from being created, so opening fails before
  // audit.jsonl is reached.
  write_text(tmp / "logs", "a file where the folder should be");
  base::testing::LogCapture said;
  AuditLog log = AuditLog::open(tmp.path());
  EXPECT_FALSE(log.enabled());
  log.record("server_started");
  log.record("server_stopped");
  ASSERT_EQ(said.lines().size(), 1u);
  const std::string prefix = "audit: can't open " + (tmp / "logs/audit.jsonl").string() + ": ";
  EXPECT_TRUE(said.lines()[0].starts_with(prefix)) << said.lines()[0];
  EXPECT_TRUE(said.lines()[0].ends_with("; not logging")) << said.lines()[0];
  EXPECT_EQ(read_text(tmp / "logs"), "a file where the folder should be");
  AuditLog::disabled().record("nothing");
}

// Makes every write to a regular file fail with EFBIG for one scope.
class NoFileGrowth {
 public:
  NoFileGrowth() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Ignored before the limit is lowered, because the default action of SIGXFSZ ends the process;
    // once it is ignored, the write returns EFBIG instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // A copy would restore the limit and the handler a second time, possibly in the middle of
  // another scope.
  NoFileGrowth(const NoFileGrowth&) = delete;
  NoFileGrowth& operator=(const NoFileGrowth&) = delete;
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // Put back after the limit, so the signal stays ignored for as long as writes can still hit
    // it.
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(AuditLog, WriteFailuresWarnOnceAndAreRetried) {
  TempDir tmp;
  base::testing::LogCapture said;
  AuditLog log = AuditLog::open(tmp.path());
  ASSERT_TRUE(log.enabled());
  {
    // Begins after the log has opened, so the failures come from writing. The first record warns
    // and closes the file; the second reopens it, fails again and stays silent.
    NoFileGrowth full;
    log.record("a");
    log.record("b");
  }
  ASSERT_EQ(said.lines().size(), 1u);
  EXPECT_EQ(said.lines()[0], "audit: writing " + (tmp / "logs").string() + ": " +
                                 std::make_error_code(std::errc::file_too_large).message() +
                                 "; entries are being lost");

  // Once writing works again, the next record lands.
  log.record("c");
  // The log object is the same one that failed twice: it reopened the file by itself.
  EXPECT_NE(read_text(tmp / "logs/audit.jsonl").find("\"event\":\"c\""), std::string::npos);
  EXPECT_EQ(said.lines().size(), 1u);
}

TEST(AuditLog, AStoppedRotationStillAppendsAndIsRetried) {
  TempDir tmp;
  const fs::path logs = tmp / "logs";
  // A folder that isn't empty can't be unlinked, so the rotation stops at its first step, before
  // any file has moved.
  fs::create_directories(logs / "audit.9.jsonl/blocked");  // cannot be deleted
  // Leaves 9 bytes below the bound, less than any record needs, so each of the records tries to
  // rotate.
  write_text(logs / "audit.jsonl", std::string(999'990, 'c'));
  base::testing::LogCapture said;
  AuditLog log = AuditLog::open(tmp.path());
  log.record("first");
  log.record("second");
  // Both records met the failed rotation, but the log warns once in its life.
  EXPECT_EQ(said.lines().size(), 1u);
  EXPECT_TRUE(said.lines()[0].starts_with("audit: writing " + logs.string() + ": "));
  EXPECT_FALSE(fs::exists(logs / "audit.1.jsonl"));
  const std::string current = read_text(logs / "audit.jsonl");
  EXPECT_NE(current.find("\"event\":\"first\""), std::string::npos);
  EXPECT_NE(current.find("\"event\":\"second\""), std::string::npos);

  fs::remove_all(logs / "audit.9.jsonl");
  log.record("third");
  EXPECT_TRUE(fs::exists(logs / "audit.1.jsonl"));
  const std::string fresh = read_text(logs / "audit.jsonl");
  // One newline means the third record started a new file, with the first two moved away to
  // audit.1.jsonl.
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  EXPECT_NE(fresh.find("\"event\":\"third\""), std::string::npos);
}

}  // namespace
