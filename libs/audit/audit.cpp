/*
 * Formats events as single JSON lines and appends them to a size-limited file, shifting older
 * files up by number when the next line would not fit. A record is stamped and formatted first,
 * then handed to Inner::append, which holds the mutex while it rotates, reopens and writes, so the
 * open file and its counted size change together. Opening at start-up and reopening later both go
 * through open_current, with the same checks. Reading back needs no log object and works from the
 * folder alone.
 */
#include "audit/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace audit {
namespace {

using base::last_error;

Path numbered(const Path& logs, int n) {
  return n == 0 ? logs / "audit.jsonl" : logs / fmt::format("audit.{}.jsonl", n);
}

// Moves audit.jsonl to audit.1.jsonl and each older file one number up,
// dropping number 9. A missing file is skipped.
std::error_code rotate(const Path& logs) {
  // The ninth file goes before anything is moved, so a failure here leaves the other files under
  // their old names.
  if (::unlink(numbered(logs, kKeptFiles).c_str()) != 0 && errno != ENOENT) {
    return last_error();
  }
  // Counts down so that each target name is already free: 8 goes to 9, then 7 to 8, and last
  // audit.jsonl to 1. Counting up would move the current file over number 1 and then carry it on
  // over the rest.
  for (int n = kKeptFiles; n >= 1; --n) {
    if (::rename(numbered(logs, n - 1).c_str(), numbered(logs, n).c_str()) != 0 &&
        errno != ENOENT) {
      return last_error();
    }
  }
  return {};
}

// Civil date from days since 1970-01-01 (proleptic Gregorian, 400-year eras).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here, which puts the leap day at the end of the year. For 2000-02-29,
  // z is 730484, era 4, doe 146096, yoe 399 and doy 365; mp becomes 11, so d is 29, m is 2 and the
  // year 1999 is raised to 2000 below.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) {
    ++y;
  }
}

}  // namespace

std::string time_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const std::int64_t ns = since.count() < 0 ? 0 : duration_cast<nanoseconds>(since).count();
  const std::int64_t secs = ns / 1'000'000'000;
  const std::int64_t millis = (ns % 1'000'000'000) / 1'000'000;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(secs / 86400, year, month, day);
  const std::int64_t rest = secs % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, rest / 3600,
                     rest / 60 % 60, rest % 60, millis);
}

std::string now_rfc3339() { return time_text(std::chrono::system_clock::now()); }

std::expected<OpenFile, std::error_code> open_current(const Path& logs) {
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (ec) {
    return std::unexpected(ec);
  }
  const Path path = logs / "audit.jsonl";
  // Never through a link, and never waiting on a FIFO put in the log's place.
  File file(::open(path.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file) {
    // ENXIO: a FIFO without a reader, or a device with nothing behind it.
    if (errno == ENXIO) {
      return std::unexpected(base::FileErrc::not_regular_file);
    }
    return std::unexpected(last_error());
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return std::unexpected(last_error());
  }
  // Checks the opened descriptor, not the path, so the file tested is the one written to. A FIFO
  // that has a reader opens without error and is caught here.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::FileErrc::not_regular_file);
  }
  return OpenFile{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

std::string line(std::string_view time, std::string_view event, const json::Value& fields) {
  // Keys in byte order; a key given twice keeps its last value.
  std::map<std::string_view, const json::Value*> ordered;
  json::Value wrapped;
  if (fields.is_object()) {
    for (const json::Member& m : fields.members()) {
      if (m.key != "time" && m.key != "event") {
        ordered[m.key] = &m.value;
      }
    }
  } else if (!fields.is_null()) {
    ordered["value"] = &fields;
  }
  json::Writer w(json::Style::Compact, 256);
  w.begin_object();
  w.key("time").string(time);
  w.key("event").string(event);
  for (const auto& [key, value] : ordered) {
    w.key(key).value(*value);
  }
  w.end_object();
  std::string out = w.take();
  out += '\n';
  // The size includes the newline: 8192 bytes pass, 8193 are replaced. Writing a short line afresh
  // keeps it valid JSON, which cutting the long one would not.
  if (out.size() > kMaxLine) {
    json::Writer t(json::Style::Compact);
    t.begin_object();
    t.key("time").string(time);
    t.key("event").string(event);
    t.key("truncated").boolean(true);
    t.end_object();
    out = t.take();
    out += '\n';
  }
  return out;
}

// Held by pointer, so an AuditLog can be moved although a mutex can't, and a null pointer stands
// for the disabled log.
struct AuditLog::Inner {
  Options options;
  std::mutex mutex;
  Writer writer;

  // Called with the mutex held.
  void warn(const std::error_code& ec) {
    if (writer.warned) {
      return;
    }
    writer.warned = true;
    base::log("audit", fmt::format("writing {}: {}; entries are being lost", writer.logs.string(),
                                   ec.message()));
  }

  void append(std::string_view text) {
    std::lock_guard lock(mutex);
    if (writer.size != 0 && writer.size + text.size() > kMaxFile) {
      // Closed before the renames, because an open descriptor follows its file to the new name and
      // later lines would go into audit.1.jsonl. The emptied optional also triggers the reopening
      // below.
      writer.file.reset();
      // A failed rotation only warns: audit.jsonl is reopened and takes the line, and its size
      // makes the next record try again.
      if (auto ec = rotate(writer.logs)) {
        warn(ec);
      }
    }
    if (!writer.file) {
      auto opened = open_current(writer.logs);
      if (!opened) {
        warn(opened.error());
        return;
      }
      writer.file = std::move(opened->file);
      writer.size = opened->size;
    }
    if (auto ec = base::write_all(writer.file->get(), text)) {
      // Part of the text may have been written, so the counted size may be off; the next record
      // reopens the file and takes its real size.
      writer.file.reset();
      warn(ec);
      return;
    }
    writer.size += text.size();
  }
};

AuditLog::AuditLog(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
AuditLog::AuditLog(AuditLog&&) noexcept = default;
AuditLog& AuditLog::operator=(AuditLog&&) noexcept = default;
AuditLog::~AuditLog() = default;

AuditLog AuditLog::disabled() { return AuditLog(nullptr); }

AuditLog AuditLog::open(const Path& data_dir) { return open(data_dir, Options{}); }

AuditLog AuditLog::open(const Path& data_dir, Options options) {
  auto inner = std::make_unique<Inner>();
  inner->options = std::move(options);
  inner->writer.logs = data_dir / "logs";
  auto opened = open_current(inner->writer.logs);
  if (!opened) {
    base::log("audit",
              fmt::format("can't open {}: {}; not logging",
                          (inner->writer.logs / "audit.jsonl").string(), opened.error().message()));
    return disabled();
  }
  inner->writer.file = std::move(opened->file);
  inner->writer.size = opened->size;
  return AuditLog(std::move(inner));
}

bool AuditLog::enabled() const { return inner_ != nullptr; }

void AuditLog::record(std::string_view event, json::Value fields) const {
  if (!inner_) {
    return;
  }
  // Time and text are made before the lock is taken, so lines from two threads can land out of
  // time order.
  const auto now = inner_->options.clock != nullptr ? inner_->options.clock->wall()
                                                    : std::chrono::system_clock::now();
  inner_->append(line(time_text(now), event, fields));
}

std::expected<std::string, std::error_code> AuditLog::read_all(const Path& data_dir) {
  const Path logs = data_dir / "logs";
  std::string out;
  std::string text;
  for (int n = kKeptFiles; n >= 0; --n) {
    // Regular files only: a FIFO in a log's place must not hold the download forever.
    std::error_code ec = base::read_regular(numbered(logs, n), kMaxRead, text);
    if (ec == std::errc::no_such_file_or_directory) {
      continue;
    }
    if (ec == base::FileErrc::not_regular_file) {
      ec = std::make_error_code(std::errc::invalid_argument);
    }
    if (ec) {
      return std::unexpected(ec);
    }
    out += text;
  }
  return out;
}

}  // namespace audit
