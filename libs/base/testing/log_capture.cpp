#include "base/testing/log_capture.hpp"

#include <algorithm>

namespace base::testing {

// The sink while a capture runs; named, so the capture can tell its own sink
// from another one when it ends.
struct LogCapture::Collect {
  LogCapture* capture;
  void operator()(std::string_view line) const {
    std::lock_guard lock(capture->mutex_);
    capture->lines_.emplace_back(line);
    capture->added_.notify_all();
  }
};

LogCapture::LogCapture() { previous_ = set_log_sink(Collect{this}); }

LogCapture::~LogCapture() {
  // Once the sink is swapped back no thread is inside Collect: the sink runs
  // under base's lock, which the swap takes too.
  const LogSink mine = set_log_sink(std::move(previous_));
  const auto* collect = mine.target<Collect>();
  // Ending an outer capture first would leave the inner one's sink behind,
  // pointing at a capture that is gone.
  check(collect != nullptr && collect->capture == this, "log",
        "a log capture ended while a later one still ran");
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(std::string_view part) const {
  std::lock_guard lock(mutex_);
  return find(part).has_value();
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::optional<std::string> LogCapture::wait_for(std::string_view part,
                                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  std::optional<std::string> line;
  added_.wait_for(lock, limit, [&] { return (line = find(part)).has_value(); });
  return line;
}

std::optional<std::string> LogCapture::find(std::string_view part) const {
  const auto it = std::ranges::find_if(
      lines_, [&](const std::string& l) { return l.find(part) != std::string::npos; });
  if (it == lines_.end()) {
    return std::nullopt;
  }
  return *it;
}

}  // namespace base::testing
