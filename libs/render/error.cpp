/*
 * Builds the message for a failed background image, choosing the prefix by kind.
 */
#include "render/error.hpp"

#include <fmt/format.h>

namespace render {

std::string Error::text() const {
  switch (kind) {
    case Kind::TooLarge:
      return fmt::format("background is {} bytes; the limit is {}", size, kMaxBackgroundBytes);
    case Kind::Read:
      return fmt::format("reading background: {}", detail);
    case Kind::Decode:
      return fmt::format("decoding background: {}", detail);
    case Kind::Scale:
      return fmt::format("scaling background: {}", detail);
  }
  // Each enumerator returns above, so only a kind outside the enumeration gets here.
  return detail;
}

}  // namespace render
