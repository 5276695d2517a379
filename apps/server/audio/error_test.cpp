/*
 * Compares Error::text() with a table of one case per kind, covering fixed texts, the detail
 * passed through unchanged and the detail after a prefix.
 */
#include "server/audio/error.hpp"

#include <gtest/gtest.h>

namespace server::audio {
namespace {

TEST(AudioError, EachKindWritesTheTextAfterNoAudioOutput) {
  using K = Error::Kind;
  const struct {
    Error error;
    const char* text;
  } cases[] = {
      {{K::Subsystem, "Audio target 'x' not available"}, "Audio target 'x' not available"},
      {{K::NoDevice, {}}, "no output device"},
      {{K::NoChannels, {}}, "channel count must be at least 1"},
      {{K::NoRate, {}}, "sample rate must be at least 1 Hz"},
      {{K::Device, "Audio subsystem is not initialized"}, "Audio subsystem is not initialized"},
      {{K::Format, "u8"}, "unsupported output format u8"},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace tells which of them failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace server::audio
