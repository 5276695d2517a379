#pragma once
// For tests: a worker that can't have a thread does its work on the caller's,
// so an output open ends within the packet that asked for it.
#include <cerrno>
#include <system_error>
#include <thread>

#include "server/audio/open_worker.hpp"

namespace server::audio::testing {

inline StartThread no_thread() {
  return [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "no thread for tests");
  };
}

}  // namespace server::audio::testing
