/*
 * Checks one error of each kind against its full text, both directly and through the formatter.
 */
#include "server/media/error.hpp"

#include <gtest/gtest.h>

namespace server::media {
namespace {

TEST(MediaError, EachKindWritesTheLineTheLogShows) {
  using K = Error::Kind;
  // Only the port case sets a port; the others keep 0, which must not show in their text.
  const struct {
    Error error;
    const char* text;
  } cases[] = {
      {{K::Port, "Address already in use", 47802}, "media port 47802: Address already in use"},
      {{K::Thread, "Resource temporarily unavailable"}, "Resource temporarily unavailable"},
      {{K::Convert, "too wide"}, "color conversion failed: too wide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(fmt::format("media: {}", c.error), fmt::format("media: {}", c.text));
  }
}

}  // namespace
}  // namespace server::media
