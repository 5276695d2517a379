#include "server/media/latest.hpp"

#include <gtest/gtest.h>

namespace server::media {
namespace {

PixelRef shared(std::uint8_t fill) { return PixelRef(std::make_shared<const Pixels>(16, fill)); }

// The window caches scaled pictures by serial: a new session's picture must
// never carry the serial of one shown in an earlier session.
TEST(Latest, APictureAfterEmptyingNeverTakesAnEarlierSerial) {
  Latest latest;
  for (const Track track : kTracks) {
    SCOPED_TRACE(index(track));
    PixelRef first = shared(1);
    latest.release(track, first, 2, 2, latest.epoch());
    latest.clear();
    latest.read([&](const Pictures& p) {
      EXPECT_EQ((track == Track::Main ? p.main : p.region).serial, 0u) << "emptied";
    });
    PixelRef next = shared(2);
    latest.release(track, next, 2, 2, latest.epoch());
    latest.read([&](const Pictures& p) {
      EXPECT_EQ((track == Track::Main ? p.main : p.region).serial, 2u);
    });
  }
}

// The playout takes a picture off its queue before it hands it to Latest; a
// session ending in between must not leave its picture on the screen.
TEST(Latest, RefusesAPictureTakenBeforeItWasEmptied) {
  Latest latest;
  const std::uint64_t taken = latest.epoch();
  latest.clear();
  PixelRef late = shared(1);
  EXPECT_FALSE(latest.release(Track::Main, late, 2, 2, taken));
  EXPECT_EQ(late[0], 1) << "still the caller's";
  latest.read([](const Pictures& p) { EXPECT_EQ(p.main.serial, 0u); });
}

}  // namespace
}  // namespace server::media
