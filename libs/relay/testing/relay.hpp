#pragma once
// A relay over injected parts (key store, clock, random source, time limits,
// trust) with its shared record in reach, and a wait for its phase.
#include <functional>
#include <memory>

#include "relay/inner.hpp"

namespace relay::testing {

struct TestRelay {
  std::shared_ptr<Inner> inner;
  Relay relay;
};

// A relay over injected parts, with its record kept for the test.
TestRelay make_relay(config::Path dir, TestOptions options);

// Waits until the phase passes `pred`, for at most `limit` (the test then
// fails); the last phase seen.
Phase wait_for_phase(const Inner& inner, const std::function<bool(const Phase&)>& pred,
                     base::Duration limit);

}  // namespace relay::testing
