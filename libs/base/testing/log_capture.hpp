#pragma once
// For tests: collects the lines written to base's log sink while in scope, then
// puts the previous sink back. Lines may come from any thread (media, playout,
// an audio open) while the test reads them; captures end in the reverse order
// of their start.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace base::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Whether any captured line contains `part`.
  bool contains(std::string_view part) const;
  // Forgets the lines captured so far.
  void clear();
  // The first captured line that contains `part`, waiting up to `limit` for
  // one to come from another thread. For tests with real peers only: a unit
  // test knows when its lines are written.
  std::optional<std::string> wait_for(std::string_view part, std::chrono::milliseconds limit) const;

 private:
  struct Collect;
  std::optional<std::string> find(std::string_view part) const;  // mutex_ held

  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace base::testing
