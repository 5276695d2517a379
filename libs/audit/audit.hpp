#pragma once
// The append-only audit log: one JSON object per line in logs/audit.jsonl,
// with up to nine rotated predecessors audit.1.jsonl (newest) .. audit.9.jsonl.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "json/json.hpp"

namespace audit {

using Path = std::filesystem::path;

inline constexpr std::size_t kMaxLine = 8192;       // bytes, newline included
inline constexpr std::uint64_t kMaxFile = 999'999;  // bytes a current file may reach
// Bounds the memory of a download; far above what this log writes, so a file
// grown by hand or by an older build is still handed out whole.
inline constexpr std::uint64_t kMaxRead = 8u << 20;
inline constexpr int kKeptFiles = 9;  // audit.1.jsonl .. audit.9.jsonl

using File = base::UniqueFd;

struct OpenFile {
  File file;
  std::uint64_t size = 0;
};

// The state of an enabled log.
struct Writer {
  Path logs;                 // data directory / "logs"
  std::optional<File> file;  // none while closed (after a rotation or a write error)
  std::uint64_t size = 0;    // bytes in audit.jsonl
  bool warned = false;       // the write-failure warning was printed
};

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds truncated; before 1970 counts as 1970.
std::string time_text(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// Creates the folder with its parents and opens "audit.jsonl" for appending
// (created 0600), with its current size. A link in the file's place is not
// followed, and anything but a regular file is refused without waiting on it.
std::expected<OpenFile, std::error_code> open_current(const Path& logs);

// One line with its "\n": "time" and "event" first, then the fields in byte
// order of their keys. Null fields add nothing; an object adds its members
// except "time" and "event"; any other value goes under "value". A line past
// kMaxLine bytes becomes {"time":…,"event":…,"truncated":true}.
std::string line(std::string_view time, std::string_view event, const json::Value& fields);

class AuditLog {
 public:
  struct Options {
    const base::Clock* clock = nullptr;  // wall time for the lines; the system clock when null
  };

  // Never fails: when the log cannot be opened it says so once and returns a
  // disabled log, which drops every record.
  static AuditLog open(const Path& data_dir);
  static AuditLog open(const Path& data_dir, Options options);
  static AuditLog disabled();

  AuditLog(AuditLog&&) noexcept;
  AuditLog& operator=(AuditLog&&) noexcept;
  ~AuditLog();

  bool enabled() const;

  // Appends one event. Never fails and never throws to the caller; a write
  // failure is reported once in the log's life and retried on the next record.
  void record(std::string_view event, json::Value fields = {}) const;

  // Every kept line, oldest file first. Needs no open log. A file larger than
  // kMaxRead is refused rather than read.
  static std::expected<std::string, std::error_code> read_all(const Path& data_dir);

 private:
  struct Inner;
  explicit AuditLog(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace audit
