#pragma once
// A managed-background writer that stops in its write until the test lets it
// go, then writes as the program does: it shows who waits on the disk.
#include <chrono>
#include <memory>

#include "relay/managed.hpp"

namespace relay::testing {

class HeldWriter {
 public:
  HeldWriter();
  ~HeldWriter();  // lets a held write go, so no thread is left waiting
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;

  // The writer to hand the relay; each write waits until release().
  managed::BackgroundWriter writer() const;
  // True once a write waits; false when none came within `limit` (the test
  // then fails).
  bool wait_held(std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // Lets the held write and every later one go on.
  void release() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace relay::testing
