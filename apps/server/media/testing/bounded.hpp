#pragma once
// For tests that would hang on a fault: a body that must not wait for a lock
// or a thread runs on a thread of its own, and the test waits for it at most
// 10 s. A hang then fails its test with a message instead of running into
// ctest's limit.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace server::media::testing {

inline constexpr std::chrono::seconds kHangBound{10};

// Runs `body` and waits for it to end. When it hasn't within the bound,
// calls `unblock` (which lets the body go on: opening the latch it waits
// behind), joins it and returns false.
inline bool ends_in_time(const std::function<void()>& body, const std::function<void()>& unblock) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread t([&] {
    body();
    ended.set_value();
  });
  const bool in_time = done.wait_for(kHangBound) == std::future_status::ready;
  if (!in_time) {
    unblock();
  }
  t.join();
  return in_time;
}

}  // namespace server::media::testing
