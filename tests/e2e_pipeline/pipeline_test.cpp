// Real senders through the whole media side: offer through the handle,
// pictures paced into Latest with redraws, the tone out of the audio device
// (SDL's disk driver writes what it plays to a file).
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/ports.hpp"
#include "peer_process.hpp"
#include "server/media/start.hpp"

// SDL keeps thread-local data for the thread that opens the audio device and
// frees it only in SDL_Quit, which the media side never calls.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2\n"; }

namespace server::media {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string source_dir() { return MV_SOURCE_DIR; }

// The frame events the media threads post to the window loop.
class Observer {
 public:
  void frame() {
    std::lock_guard lock(mutex_);
    ++frames_;
    changed_.notify_all();
  }
  // Waits until `done` holds (checked on every frame event) or `limit` passes.
  bool wait(std::chrono::seconds limit, const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }
  int frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int frames_ = 0;
};

// The tone's frequency from the median period between upward zero crossings
// of the left channel where it is loud (dropouts and silence don't count).
double tone_hz(const std::vector<float>& stereo, float floor) {
  std::vector<double> periods;
  std::optional<std::size_t> last;
  float peak = 0;  // since the last crossing
  for (std::size_t i = 2; i < stereo.size(); i += 2) {
    peak = std::max(peak, std::abs(stereo[i]));
    if (stereo[i - 2] < 0 && stereo[i] >= 0) {
      if (last && peak > floor && i - *last < 2 * 48000 / 100) {
        periods.push_back(double(i - *last) / 2);
      }
      last = i;
      peak = 0;
    }
  }
  if (periods.size() < 100) {
    return 0;
  }
  std::sort(periods.begin(), periods.end());
  return 48000.0 / periods[periods.size() / 2];
}

struct Sender {
  std::string name;
  std::string hello;  // its first text on the data channel "control"
  std::vector<std::string> argv;
  std::vector<VideoCodec> accepted;
  VideoCodec codec;
  bool capture_times;  // the sender stamps absolute capture times
  float tone_floor;    // level above which its tone counts
  int videos = 1;      // a second one is the presenter's video region
};

// Test names and failures show the sender by its name.
void PrintTo(const Sender& s, std::ostream* out) { *out << s.name; }

// Why the sender can't run here, if it can't.
std::optional<std::string> missing(const Sender& s) {
  if (s.name.starts_with("chromium")) {
    if (e2e::have_program("node") && e2e::have_program("/usr/bin/chromium") &&
        e2e::have_program(source_dir() + "/tests/peers/node_modules/.bin/playwright-core")) {
      return std::nullopt;
    }
    return "no chromium, node or playwright-core (npm ci in tests/peers)";
  }
  if (e2e::have_program("node") &&
      access((source_dir() + "/tests/peers/node_modules/@roamhq/wrtc").c_str(), F_OK) == 0) {
    return std::nullopt;
  }
  return "no node or @roamhq/wrtc (npm ci in tests/peers)";
}

OfferReply offer(MediaHandle& handle, const std::string& sdp, std::vector<VideoCodec> codecs) {
  auto [tx, rx] = async::oneshot<OfferReply>();
  handle.offer(sdp, boost::asio::ip::make_address("127.0.0.1"), std::move(codecs), std::move(tx));
  boost::asio::io_context io;
  std::optional<OfferReply> reply;
  boost::asio::co_spawn(io, rx.receive(), [&](std::exception_ptr, std::optional<OfferReply> r) {
    reply = std::move(r);
  });
  io.run();
  return reply.value_or(std::unexpected(control::Error{control::Error::Kind::MediaStopped}));
}

using control::server::browser::ChannelEvent;

// The data channel's next event, or none within `limit`. The channel opens on
// the media thread, which a loaded machine may keep busy well past the pictures.
std::optional<ChannelEvent> next_event(async::Receiver<ChannelEvent>& rx,
                                       std::chrono::seconds limit) {
  boost::asio::io_context io;
  std::optional<ChannelEvent> got;
  boost::asio::steady_timer deadline(io, limit);
  deadline.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      io.stop();
    }
  });
  boost::asio::co_spawn(io, rx.receive(), [&](std::exception_ptr, std::optional<ChannelEvent> e) {
    got = std::move(e);
    deadline.cancel();
  });
  io.run();
  return got;
}

void run(const Sender& s) {
  base::testing::TempDir dir;
  const auto sound = dir.path() / "room.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", sound.c_str(), 1);
  unsetenv("SDL_DISKAUDIODELAY");  // plays in real time

  // Before the pipeline, whose threads use them until they are joined.
  base::testing::LogCapture log;
  // What the media side said, for a run that failed.
  struct ShowOnFailure {
    const base::testing::LogCapture& log;
    ~ShowOnFailure() {
      if (::testing::Test::HasFailure()) {
        for (const auto& l : log.lines()) {
          std::fprintf(stderr, "%s\n", l.c_str());
        }
      }
    }
  } show_on_failure{log};
  Observer seen;
  StartDeps deps;
  deps.post_frame = [&seen] {
    seen.frame();
    return true;
  };
  deps.volume = std::make_shared<audio::Volume>(100);
  deps.bind_ip = transport::rtc::IpAddr::v4(127, 0, 0, 1);
  // The answer tells the sender this port.
  const auto port = base::testing::reserve_port();
  auto pipeline = start(port.number(), deps);
  ASSERT_TRUE(pipeline) << pipeline.error();
  MediaHandle& handle = *(*pipeline)->handle();

  // A browser link's end of the data channel, handed over before the offer.
  auto [events_tx, events_rx] = async::channel<ChannelEvent>();
  auto [out_tx, out_rx] = async::channel<std::string>();
  handle.data_channel({std::move(events_tx), std::move(out_rx)});

  e2e::PeerProcess peer(s.argv, std::string(MV_BINARY_DIR) + "/e2e_pipeline_" + s.name + ".log");
  // Chromium may take half a minute to start beside other tests' browsers.
  auto sdp = peer.read(60s);
  ASSERT_TRUE(sdp && sdp->contains("offer")) << "no offer from the sender";
  auto answer = offer(handle, (*sdp)["offer"].get<std::string>(), s.accepted);
  ASSERT_TRUE(answer) << answer.error().text();
  peer.write({{"answer", *answer}});
  EXPECT_TRUE(log.contains(std::string("media: receiving ") + std::string(s.codec.name())));
  if (s.videos == 2) {
    EXPECT_TRUE(log.contains(" (main and video-region tracks)"));
    handle.video_region(Region{100, 50, 320, 180});
  }

  // Pictures reach Latest; a statistics line comes after 10 s of session.
  const auto& latest = handle.latest();
  auto serial = [&] { return latest->read([](const Pictures& p) { return p.main.serial; }); };
  EXPECT_TRUE(seen.wait(30s, [&] { return serial() >= 30; })) << "pictures: " << serial();
  const std::string stats = log.wait_for("media stats: ", 30s).value_or("");
  EXPECT_GE(seen.frames(), 30);
  latest->read([](const Pictures& p) {
    EXPECT_EQ(p.main.width, 640u);
    EXPECT_EQ(p.main.height, 360u);
    ASSERT_EQ(p.main.pixels.size(), 640u * 360 * 4);
    // The grey background, top left: B, G, R about 128, A 255.
    EXPECT_NEAR(p.main.pixels[0], 128, 12);
    EXPECT_NEAR(p.main.pixels[2], 128, 12);
    EXPECT_EQ(p.main.pixels[3], 255);
  });
  if (s.videos == 2) {
    latest->read([](const Pictures& p) {
      EXPECT_GT(p.region.serial, 10u);
      EXPECT_EQ(p.region.width, 640u);
      EXPECT_EQ(p.rect, (Region{100, 50, 320, 180}));
    });
  }
  EXPECT_THAT(stats, HasSubstr("media stats: 640x360 fps="));
  if (s.videos == 2) {
    EXPECT_THAT(stats, HasSubstr(" video-track 640x360 fps="));
  }
  if (s.capture_times) {
    // Paced by capture times: a measured delay and a pacing hold of at least 5 ms.
    EXPECT_THAT(stats, ::testing::Not(HasSubstr("median=NaNms max=NaNms")));
    EXPECT_THAT(stats, ::testing::Not(HasSubstr("playout=0ms")));
  }
  EXPECT_THAT(stats, HasSubstr("; audio packets="));
  EXPECT_TRUE(log.contains("media: audio out on default device"));

  using Kind = control::server::browser::ChannelKind;
  auto opened = next_event(events_rx, 30s);
  ASSERT_TRUE(opened) << "the data channel never opened";
  EXPECT_EQ(opened->kind, Kind::Opened);
  auto hello = next_event(events_rx, 30s);
  ASSERT_TRUE(hello) << "no text from the sender";
  EXPECT_EQ(hello->kind, Kind::Text);
  EXPECT_EQ(hello->text, s.hello);
  out_tx.try_send(std::string("pong from the room"));
  bool ponged = false;
  for (int i = 0; i < 50 && !ponged; ++i) {
    auto line = peer.read(100ms);
    ponged = line && line->contains("dc") && (*line)["dc"] == "pong from the room";
  }
  EXPECT_TRUE(ponged) << "the sender never got the room's text";

  // SDL's disk driver writes the room's sound at its own pace, which a loaded
  // machine slows well below real time: let it reach 3 s while the tone lasts.
  const std::uintmax_t three_seconds = 48000u * 2 * 3 * sizeof(float);
  const auto written = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(sound, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  for (int i = 0; i < 300 && written() <= three_seconds; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  handle.stop();
  EXPECT_TRUE(seen.wait(10s, [&] { return serial() == 0; })) << "Latest not emptied";
  peer.finish(20s);

  std::ifstream in(sound, std::ios::binary);
  std::vector<float> played(std::filesystem::file_size(sound) / sizeof(float));
  in.read(reinterpret_cast<char*>(played.data()), std::streamsize(played.size() * 4));
  EXPECT_GT(played.size(), 48000u * 2 * 3) << "less than 3 s of sound played";
  EXPECT_NEAR(tone_hz(played, s.tone_floor), 440.0, 5.0);
}

const Sender kChromiumVp8{"chromium_vp8",
                          "hello from chromium",
                          {"node", source_dir() + "/tests/e2e_media/peers/chromium_sender.js",
                           "--codec", "vp8", "--secs", "20"},
                          {VideoCodec::Vp8, VideoCodec::H264},
                          VideoCodec::Vp8,
                          true,
                          0.05f};
const Sender kChromiumH264{"chromium_h264",
                           "hello from chromium",
                           {"node", source_dir() + "/tests/e2e_media/peers/chromium_sender.js",
                            "--codec", "h264", "--videos", "2", "--secs", "20"},
                           {VideoCodec::H264, VideoCodec::Vp8},
                           VideoCodec::H264,
                           true,
                           0.05f,
                           2};
const Sender kWrtc{"wrtc_vp8",
                   "hello from wrtc",
                   {"node", source_dir() + "/tests/e2e_media/peers/wrtc_sender.js", "--secs", "20"},
                   {VideoCodec::Vp8},
                   VideoCodec::Vp8,
                   false,
                   0.02f};

class E2ePipeline : public ::testing::TestWithParam<Sender> {};

TEST_P(E2ePipeline, ToTheRoom) {
  if (auto why = missing(GetParam())) {
    GTEST_SKIP() << *why;
  }
  run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Senders, E2ePipeline,
                         ::testing::Values(kChromiumVp8, kChromiumH264, kWrtc),
                         [](const auto& sender) { return sender.param.name; });

}  // namespace
}  // namespace server::media
