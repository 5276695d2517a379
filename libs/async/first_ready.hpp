#pragma once
// The choice among ready inputs that the sans-IO drivers share: look at one
// source after another, starting at a drawn one so that a busy source can't
// starve the others, and stop at the first that had something.
#include <cstddef>

namespace async {

// Calls `try_source(i)` for i = first % count, then the next ones in turn
// (wrapping), until one returns true. True when one did; false when none was
// ready or count is zero.
template <class F>
bool feed_first_ready(std::size_t count, std::size_t first, F&& try_source) {
  for (std::size_t k = 0; k < count; ++k) {
    if (try_source((first + k) % count)) {
      return true;
    }
  }
  return false;
}

}  // namespace async
