#include "server/app/media_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "server/media/testing/bounded.hpp"
#include "server/media/testing/fakes.hpp"
#include "server/playout/playout.hpp"

namespace server::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

struct Shown {
  std::uint64_t serial = 0;
  std::uint8_t first = 0;  // the picture's first byte when the draw began
  std::uint8_t last = 0;   // and when it ended
  friend bool operator==(const Shown&, const Shown&) = default;
};

// A painter far slower than the stream: its draw, held on a latch, lasts a
// second of 60 fps video, which the media side queues and the playout
// releases meanwhile, waiting for neither. The draw keeps its picture intact
// to the end, and the next one shows the newest due picture.
TEST(MediaLink, ASlowPainterHoldsUpNeitherMediaNorPlayout) {
  media::StartDeps deps;
  deps.post_frame = [] { return true; };
  deps.volume = std::make_shared<audio::Volume>(100);
  deps.thread.open_audio = media::testing::silent_output();
  deps.bind_ip = transport::rtc::IpAddr::v4(127, 0, 0, 1);
  auto pipeline = media::start(0, deps);
  ASSERT_TRUE(pipeline);
  // This test's own queues release into the pipeline's store, which it draws.
  const auto latest = (*pipeline)->handle()->latest();
  const auto link = media_link(std::move(*pipeline));
  playout::State playout;
  base::FakeClock clock;
  const auto queue = [&](std::uint8_t fill, base::Instant due) {
    playout::Pixels p(2 * 2 * 4, fill);
    playout.push(media::Track::Main, p, due, 2, 2);
  };
  const auto turn = [&] { return playout.release_due(clock.now(), *latest); };
  queue(1, clock.now());
  turn();

  std::vector<Shown> shown;
  std::latch painting(1);
  std::latch painted(1);
  const auto paint = [&](const LatestView& v, std::latch* hold) {
    Shown s{v.main.serial, v.main.bgra[0], 0};
    if (hold != nullptr) {
      painting.count_down();
      hold->wait();
    }
    s.last = v.main.bgra[0];
    shown.push_back(s);
  };
  std::thread window([&] { link->with_latest([&](const LatestView& v) { paint(v, &painted); }); });
  painting.wait();
  const bool in_time = media::testing::ends_in_time(
      [&] {
        for (int i = 2; i <= 61; ++i) {
          clock.advance(std::chrono::nanoseconds(16'666'667));
          queue(std::uint8_t(i), clock.now());
          EXPECT_TRUE(turn().redraw) << i;
        }
        queue(99, clock.now() + 5ms);  // not due yet
        turn();
      },
      [&] { painted.count_down(); });
  if (in_time) {
    painted.count_down();
  }
  window.join();
  ASSERT_TRUE(in_time) << "the media side waited for the painter";
  EXPECT_EQ(playout.take_dropped(), 0u);
  link->with_latest([&](const LatestView& v) { paint(v, nullptr); });
  EXPECT_THAT(shown, ElementsAre(Shown{1, 1, 1}, Shown{61, 61, 61}));
}

}  // namespace
}  // namespace server::app
