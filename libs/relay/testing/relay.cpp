#include "relay/testing/relay.hpp"

#include <thread>

namespace relay::testing {

TestRelay make_relay(config::Path dir, TestOptions options) {
  const bool allow_http = options.allow_http;
  auto inner = open_inner(std::move(dir), allow_http, std::move(options));
  return TestRelay{inner, Relay(inner)};
}

Phase wait_for_phase(const Inner& inner, const std::function<bool(const Phase&)>& pred,
                     base::Duration limit) {
  // Read as the console reads it: nothing in the program waits on a phase.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Phase p = inner.phase();
    if (pred(p) || std::chrono::steady_clock::now() >= until) {
      return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace relay::testing
