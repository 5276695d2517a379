/*
 * Compares Error::text() with the exact expected line, using a table with one row for each Kind.
 * The Media row shows the detail passing through untouched, and the NoMediaPipeline row leaves the
 * detail empty and sets the port.
 */
#include "server/app/error.hpp"

#include <gtest/gtest.h>

namespace server::app {
namespace {

TEST(AppError, EachKindWritesTheLineTheLogShows) {
  using K = Error::Kind;
  const struct {
    Error error;
    const char* text;
  } cases[] = {
      {{K::NoDisplay, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
       "no display to show the room screen on: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {{K::Events, "Out of memory"}, "window events: Out of memory"},
      {{K::CreateWindow, "No such display"}, "creating the window: No such display"},
      {{K::Surface, "lost"}, "drawing surface: lost"},
      {{K::Present, "lost"}, "presenting a frame: lost"},
      {{K::Media, "media port 47802: Address already in use"},
       "media port 47802: Address already in use"},
      {{K::NoMediaPipeline, {}, 47802}, "media port 47802: no media pipeline in this build"},
  };
  for (const auto& c : cases) {
    // Puts the row's text into a failure message, as the rows share one check.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace server::app
