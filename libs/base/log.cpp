/*
 * Joins component and text into one line and passes it to a replaceable sink, or to standard error
 * while the sink is empty. The line is built before the lock is taken; the lock is then held
 * through the sink call, so set_log_sink cannot swap a sink that is running.
 */
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

namespace base {

namespace {

// A function-local static is built on first use, so logging works even from another file's static
// initialisers.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

void to_stderr(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void log(std::string_view component, std::string_view text) {
  std::string line;
  line.reserve(component.size() + 2 + text.size());
  line.append(component).append(": ").append(text);
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(line);
  } else {
    to_stderr(line);
  }
}

LogSink set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(sink(), std::move(s));
}

void fail(std::string_view component, std::string_view what) {
  log(component, what);
  std::abort();
}

}  // namespace base
