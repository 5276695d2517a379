#pragma once
// One sink for every diagnostic line of the program: the program leaves it on
// standard error, tests swap in a capture. Libraries and drivers write here,
// never to standard error themselves; sans-IO cores hand log outputs to their
// driver instead.
#include <functional>
#include <string_view>

namespace base {

// Takes one whole line without its line feed, e.g. "admin: download page on ...".
using LogSink = std::function<void(std::string_view line)>;

// Writes "component: text" as one line.
void log(std::string_view component, std::string_view text);

// Replaces the sink (an empty one means standard error) and returns the old
// one. Lines from several threads never interleave: the sink runs under a lock,
// so it must not log itself.
LogSink set_log_sink(LogSink sink);

// For states the code rules out: logs "component: what" and aborts.
[[noreturn]] void fail(std::string_view component, std::string_view what);
inline void check(bool ok, std::string_view component, std::string_view what) {
  if (!ok) {
    fail(component, what);
  }
}

}  // namespace base
