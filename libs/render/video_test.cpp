/*
 * Draws made-up pictures into plain pixel vectors and checks the window pixels that result, and
 * checks the fit rule by itself. Helpers build B, G, R, A pictures whose drawn values are known in
 * advance, and a bounding box reduces a frame to one rectangle that can be compared. Several
 * frames start with a non-black filler, so a pixel that draw() left alone shows up. Caching is
 * observed through the view's resample counter, and the two-thread path by comparing its frame
 * with a single resize or with a view whose helper thread is refused.
 */
#include "render/video.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <system_error>
#include <thread>

#include "render/testing/pictures.hpp"

namespace render::video {
namespace {

// A picture whose every pixel differs, so a copy is checkable pixel for pixel.
std::vector<std::uint8_t> numbered(std::uint32_t w, std::uint32_t h) {
  // Widening w first makes the whole product a size_t; w * h alone would be computed in 32 bits.
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    // Pixel i holds its own index, low byte in blue, so it is drawn as the number i: pixel 300 is
    // B 44, G 1, R 0 and reads back as 0x00012C. Indices stay distinct up to 2^24 pixels.
    out[i * 4 + 0] = static_cast<std::uint8_t>(i);
    out[i * 4 + 1] = static_cast<std::uint8_t>(i >> 8);
    out[i * 4 + 2] = static_cast<std::uint8_t>(i >> 16);
    out[i * 4 + 3] = 0x80;  // dropped when drawn
  }
  return out;
}

// Only red varies, so r = 200 is drawn as 0x00C80000, and the tests look for that exact value
// after scaling too.
std::vector<std::uint8_t> flat(std::uint32_t w, std::uint32_t h, std::uint8_t r) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4, 0);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i + 2] = r;
    out[i + 3] = 255;
  }
  return out;
}

// Starts inside out, so the first matching pixel sets all four edges through min and max. Without
// a match it stays equal to a default Box, which the region cases use for "nothing drawn".
struct Box {
  std::size_t x0 = SIZE_MAX, y0 = SIZE_MAX, x1 = 0, y1 = 0;  // x1, y1 exclusive
  friend bool operator==(const Box&, const Box&) = default;
};

// Bounding box of the pixels equal to `value`.
Box box_of(const std::vector<std::uint32_t>& f, std::size_t w, std::uint32_t value) {
  Box b;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == value) {
      // Index i lies in column i % w of row i / w; the + 1 makes the far edges exclusive. The box
      // gives only the extent of the matches, not that they fill it.
      b.x0 = std::min(b.x0, i % w), b.y0 = std::min(b.y0, i / w);
      b.x1 = std::max(b.x1, i % w + 1), b.y1 = std::max(b.y1, i / w + 1);
    }
  }
  return b;
}

TEST(Fit, PlacesPicturesWithTheirAspectKept) {
  struct Case {
    std::uint64_t sw, sh, w, h;
    Placement want;
  };
  // The side that limits the fit takes the whole window and the other is rounded down: 1080x1920
  // at height 1080 is 607.5 wide, so 607, and x = (1920 - 607) / 2 = 656. The last two cases would
  // round to a side of 0 and must come out as 1.
  const Case cases[] = {
      {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},  {1920, 1080, 1280, 800, {0, 40, 1280, 720}},
      {1080, 1920, 1920, 1080, {656, 0, 607, 1080}}, {2560, 1600, 1920, 1080, {96, 0, 1728, 1080}},
      {1, 100000, 640, 360, {319, 0, 1, 360}},       {100000, 1, 640, 360, {0, 179, 640, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " in " << c.w << "x" << c.h);
    EXPECT_EQ(fit(c.sw, c.sh, c.w, c.h), c.want);
  }
}

TEST(VideoView, SameSizePictureIsCopiedPixelForPixel) {
  const auto pic = numbered(64, 36);
  std::vector<std::uint32_t> frame(64 * 36, 0xABCDEF);
  VideoView view;
  view.draw(frame, 64, 36, {pic, 1, 64, 36});
  for (std::size_t i = 0; i < frame.size(); ++i) {
    ASSERT_EQ(frame[i], i & 0xFFFFFF) << i;
  }
  // A picture that already has the shown size is used directly, so the counter must not move.
  EXPECT_EQ(view.resamples_for_testing(), 0u);
}

TEST(VideoView, LetterboxesWithBlackBars) {
  const auto pic = flat(192, 108, 200);
  std::vector<std::uint32_t> frame(128 * 80, 0xABCDEF);
  VideoView view;
  view.draw(frame, 128, 80, {pic, 1, 192, 108});
  // 192x108 in 128x80 is shown 128x72, which leaves 8 rows: 4 above and 4 below, so the picture
  // ends at row 76.
  EXPECT_EQ(box_of(frame, 128, 0x00C80000), (Box{0, 4, 128, 76}));
  EXPECT_EQ(box_of(frame, 128, 0), (Box{0, 0, 128, 80}));
  EXPECT_EQ(frame[0], 0u);
  EXPECT_EQ(frame[79 * 128 + 127], 0u);
}

TEST(VideoView, MissingOrShortPicturesGiveABlackFrame) {
  const auto pic = flat(16, 9, 200);
  const std::vector<std::uint8_t> short_pic(pic.begin(), pic.end() - 1);
  struct Case {
    const char* name;
    FrameView view;
  };
  // The full picture needs 16 x 9 x 4 = 576 bytes, and the first case has 575. In the last one
  // width x height x 4 passes even 64 bits; in 32-bit arithmetic it would wrap to 4 and seem to
  // fit the bytes given.
  const Case cases[] = {{"one byte short", {short_pic, 1, 16, 9}},
                        {"zero width", {pic, 1, 0, 9}},
                        {"zero height", {pic, 1, 16, 0}},
                        {"no bytes", {{}, 1, 16, 9}},
                        {"size overflows", {pic, 1, 0xFFFFFFFF, 0xFFFFFFFF}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> frame(32 * 18, 0xABCDEF);
    VideoView view;
    view.draw(frame, 32, 18, c.view);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](auto p) { return p == 0; }));
  }
}

TEST(VideoView, RescalesOncePerSerialAndSize) {
  const auto pic = flat(192, 108, 200);
  std::vector<std::uint32_t> frame(128 * 72);
  VideoView view;
  view.draw(frame, 128, 72, {pic, 7, 192, 108});
  view.draw(frame, 128, 72, {pic, 7, 192, 108});
  EXPECT_EQ(view.resamples_for_testing(), 1u);
  // The bytes are the same and only the serial differs: the cache goes by the serial, not by
  // content.
  view.draw(frame, 128, 72, {pic, 8, 192, 108});
  EXPECT_EQ(view.resamples_for_testing(), 2u);
  std::vector<std::uint32_t> other(64 * 36);
  // Serial 8 again, but at another target size, which also needs a new scaling.
  view.draw(other, 64, 36, {pic, 8, 192, 108});
  EXPECT_EQ(view.resamples_for_testing(), 3u);
}

// The frame one scale in one go gives: bars black, the picture opaque at
// its place.
std::vector<std::uint32_t> one_scale(const std::vector<std::uint8_t>& pic, std::uint32_t sw,
                                     std::uint32_t sh, std::size_t w, std::size_t h) {
  // The place comes from fit() itself, so this frame checks the scaling and copying, while the Fit
  // test covers the placement.
  const Placement at = fit(sw, sh, w, h);
  std::vector<std::uint8_t> scaled(at.width * at.height * 4);
  bilinear::Scaler scaler;
  EXPECT_TRUE(scaler.resize({pic, sw, sh}, static_cast<std::uint32_t>(at.width),
                            static_cast<std::uint32_t>(at.height), scaled));
  std::vector<std::uint32_t> frame(w * h, 0);
  for (std::size_t y = 0; y < at.height; ++y) {
    for (std::size_t x = 0; x < at.width; ++x) {
      const std::uint8_t* p = &scaled[(y * at.width + x) * 4];
      frame[(at.y + y) * w + at.x + x] =
          std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    }
  }
  return frame;
}

// Big windows are scaled on two threads, half the rows each, and from a
// cache the second time: every way must give the one-scale frame exactly.
TEST(VideoView, BigWindowsShowTheSameFrameAsOneScale) {
  struct Case {
    std::uint32_t sw, sh;
    std::size_t w, h;
  };
  const Case cases[] = {
      {1280, 720, 1921, 1081},   // odd height: the halves differ by a row
      {1080, 1920, 1920, 1080},  // portrait, pillarboxed, below the split size
      {640, 360, 2560, 1440},    // upscaled four times
      {1920, 1080, 1700, 957},   // downscaled to an odd height, just split
  };
  const auto pic_of = [](std::uint32_t w, std::uint32_t h) {
    auto p = numbered(w, h);
    for (std::size_t i = 0; i < p.size(); i += 4) {
      // i / 4 / w is the row number, so each row shifts the green values, and rows taken from the
      // wrong half would show.
      p[i + 1] = static_cast<std::uint8_t>(p[i + 1] * 37 + i / 4 / w * 11);  // vertical detail
    }
    return p;
  };
  // One view serves all the cases, so its cache and helper carry over from one to the next; each
  // picture therefore gets its own serial.
  VideoView view;
  std::uint64_t serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " in " << c.w << "x" << c.h);
    const auto pic = pic_of(c.sw, c.sh);
    const auto want = one_scale(pic, c.sw, c.sh, c.w, c.h);
    ++serial;
    const std::uint64_t before = view.resamples_for_testing();
    // The first round scales and the second draws from the cache, which are separate ways of
    // filling the window. The counter check below proves that only one of them scaled.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::uint32_t> frame(c.w * c.h, 0xABCDEF);
      view.draw(frame, c.w, c.h, {pic, serial, c.sw, c.sh});
      ASSERT_TRUE(frame == want) << "draw " << round + 1;
    }
    EXPECT_EQ(view.resamples_for_testing(), before + 1);
  }
}

// When no helper thread can be had, a big window is scaled on the view's own
// thread: the frame must be the two-thread one bit for bit.
TEST(VideoView, BigWindowsComeOutTheSameWithoutAHelperThread) {
  // The counters are declared before the views whose callbacks refer to them, so they outlive
  // those views.
  int started = 0;
  VideoView threaded([&](std::function<void()> body) {
    ++started;
    return std::thread(std::move(body));
  });
  int refused = 0;
  VideoView lone([&](std::function<void()>) -> std::thread {
    ++refused;
    // This is the exception type StartThread is specified to throw when no thread can be had.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  struct Case {
    std::uint32_t sw, sh;
    std::size_t w, h;
  };
  const Case cases[] = {
      {1280, 720, 1921, 1081},  // upscaled to an odd height: the halves differ by a row
      {1920, 1080, 1600, 900},  // downscaled to just the split size
  };
  std::uint64_t serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " in " << c.w << "x" << c.h);
    const auto pic = testing::picture(c.sw, c.sh);
    ++serial;
    std::vector<std::uint32_t> want(c.w * c.h, 0xABCDEF);
    threaded.draw(want, c.w, c.h, {pic, serial, c.sw, c.sh});
    const int refused_before = refused;
    // The filler differs from the one in `want`, so a pixel that neither view draws makes the
    // frames unequal.
    std::vector<std::uint32_t> got(c.w * c.h, 0x123456);
    lone.draw(got, c.w, c.h, {pic, serial, c.sw, c.sh});
    // The count must grow in every case, so an earlier refusal must not stop the view from asking
    // again.
    ASSERT_GT(refused, refused_before) << "the split was not tried";
    ASSERT_TRUE(got == want);
  }
  EXPECT_EQ(started, 1) << "the two-thread view has one helper for all";
}

TEST(VideoView, RegionIsDrawnAtItsPlaceInTheShownPicture) {
  const auto main = flat(1920, 1080, 10);
  const auto region = flat(960, 540, 250);
  struct Case {
    const char* name;
    Region rect;
    Box want;  // empty box: nothing drawn
  };
  const std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();
  // The main picture is shown at 2/3 size: x 480 becomes 320 and the right edge 480 + 960 = 1440
  // becomes 960. In the second case 1600 becomes 1066 and the edge 2560 is cut to 1920, shown at
  // 1280. In the last, x + width would wrap to 89 in 32 bits and land inside the picture.
  const Case cases[] = {
      {"centre quarter", {480, 270, 960, 540}, {320, 180, 960, 540}},
      {"cut at the right edge", {1600, 0, 960, 540}, {1066, 0, 1280, 360}},
      {"zero width", {480, 270, 0, 540}, {}},
      {"wholly outside", {1920, 0, 100, 100}, {}},
      {"x plus width past 32 bits", {huge - 10, 0, 100, 100}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> frame(1280 * 720);
    VideoView view;
    view.draw(frame, 1280, 720, {main, 1, 1920, 1080});
    view.draw_overlay(frame, 1280, 720, 1920, 1080, c.rect, {region, 1, 960, 540});
    EXPECT_EQ(box_of(frame, 1280, 0x00FA0000), c.want);
  }
}

TEST(VideoView, RegionOfALetterboxedPictureFollowsTheBars) {
  // 1920x1080 in 1280x800 is shown at (0, 40); the region moves with it.
  const auto region = flat(100, 100, 250);
  std::vector<std::uint32_t> frame(1280 * 800);
  VideoView view;
  // No main picture is drawn first: the overlay finds its place from the main size alone. 960x540
  // shrinks to 640x360, and the 40-row bar moves it to rows 40 to 400.
  view.draw_overlay(frame, 1280, 800, 1920, 1080, {0, 0, 960, 540}, {region, 3, 100, 100});
  EXPECT_EQ(box_of(frame, 1280, 0x00FA0000), (Box{0, 40, 640, 400}));
  view.draw_overlay(frame, 1280, 800, 1920, 1080, {0, 0, 960, 540}, {region, 3, 100, 100});
  EXPECT_EQ(view.resamples_for_testing(), 1u);
}

}  // namespace
}  // namespace render::video
