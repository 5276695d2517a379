/*
 * Drives the App through its loop handlers with a fake shell, window, painter, console and media
 * side, and checks the resulting state, log lines and drawing calls. The fixture's probes read its
 * own members, so a test changes the settings, policy or file stamps there and then lets on_timer
 * find them. Time moves only when a test advances the fake clock, which makes limits such as 500
 * ms or one second exact. Control events go straight into user_event on the test's thread; the
 * Proxy has a test of its own at the end. Most tests follow the order make, open_window or
 * attach_console, events, then checks.
 */
#include "server/app/app.hpp"

#include <algorithm>
#include <iterator>

#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "base/testing/log_capture.hpp"
#include "codec/decoders.hpp"
#include "server/app/testing/fakes.hpp"

namespace server::app {
namespace {

namespace cs = control::server;
using testing::FakeConsole;
using testing::FakePainter;
using testing::FakeShell;
using namespace std::chrono_literals;

// Offers a 4x4 picture of 4 bytes per pixel, 64 bytes in all. The serial starts at 0, which the
// App takes as no picture yet; a test raises it to make video appear.
struct FakeMedia final : MediaSide {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(4 * 4 * 4, 0x80);
  std::uint64_t serial = 0;
  std::shared_ptr<cs::Media> control() override { return nullptr; }
  // Calls draw before returning, so the view's reference to bytes is valid for the whole call.
  void with_latest(const std::function<void(const LatestView&)>& draw) override {
    LatestView v;
    v.main = {bytes, serial, 4, 4};
    draw(v);
  }
  void stop() override {}
};

struct AppTest : ::testing::Test {
  base::testing::TempDir dir{"mv-app"};
  base::FakeClock clock;
  base::testing::LogCapture log;
  // What the stamps probe returns. The App itself starts with empty stamps, so a value set here
  // counts as a change at the next check.
  Stamps stamps;
  std::expected<config::Loaded, std::error_code> loaded = config::Loaded{};
  std::shared_ptr<cs::Shared> shared;
  FakePainter* painter = nullptr;
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
  // While false, the media starter fails as if another program held the port.
  bool media_port_free = false;
  config::policy::Policy policy;
  FakeConsole* console = nullptr;  // owned by the App
  FakeShell shell;

  // Accepts each request without touching the computer's real sleep settings; the tests count
  // holders in the registry instead.
  struct CountingInhibitor final : power::Inhibitor {
    std::expected<void, power::Error> inhibit(std::string_view) override { return {}; }
    void allow() override {}
  } inhibitor;
  power::Registry awake{inhibitor};
  std::unique_ptr<App> app;  // last: it holds on to the registry and the shell

  // Builds a new App over the fixture's current members. Calling it again destroys the App before
  // it, and with it the painter and console that the raw pointers referred to; painter is set
  // again here, console only by attach_console.
  void make(config::Config cfg = {}, std::optional<config::WindowState> saved = std::nullopt) {
    shared = std::make_shared<cs::Shared>(
        pairing::code::CodeRotator({cfg.code_length, cfg.code_rotation_secs, cfg.code_grace_secs},
                                   clock.now()),
        session::Timeouts{}, cfg.video_codecs);
    Init init;
    init.data_dir = dir.path();
    init.config = cfg;
    init.shared = shared;
    init.audit_log = std::make_shared<audit::AuditLog>(audit::AuditLog::disabled());
    init.volume = std::make_shared<std::atomic<std::uint8_t>>(100);
    // There is no loop to wake, so the proxy gets no wake function.
    init.proxy = std::make_shared<Proxy>(nullptr);
    init.host_name = "lobby7";
    init.addresses = {"10.0.0.5"};
    init.window_state = saved;
    init.now = clock.now();
    auto p = std::make_unique<FakePainter>();
    painter = p.get();
    init.painter = std::move(p);
    // The frame callback is ignored: tests call redraw themselves when they want a frame.
    init.media_starter =
        [this](std::uint16_t port,
               std::function<void()>) -> std::expected<std::shared_ptr<MediaSide>, Error> {
      if (!media_port_free) {
        return std::unexpected(
            Error{Error::Kind::Media, fmt::format("media port {}: Address already in use", port)});
      }
      return media;
    };
    // The lambdas capture the fixture and not copies, so changes made after make are seen.
    init.probes.addresses = [] { return std::vector<std::string>{"10.0.0.5"}; };
    init.probes.policy = [this] { return policy; };
    init.probes.stamps = [this](const Path&) { return stamps; };
    init.probes.load = [this](const Path&) { return loaded; };
    init.probes.keep_awake = [this](std::string_view reason) {
      return power::KeepAwake::start(reason, awake);
    };
    app = std::make_unique<App>(std::move(init));
  }

  // The raw pointer is taken before ownership moves to the App, so the test can still steer the
  // fake and read what it recorded.
  void attach_console() {
    auto c = std::make_unique<FakeConsole>();
    console = c.get();
    app->set_console(std::move(c));
  }
  // The next settings check sees these settings as a changed file.
  void edit_settings(config::Config cfg, std::optional<std::string> warning = std::nullopt) {
    loaded = config::Loaded{std::move(cfg), std::move(warning)};
    // The first edit goes from no stamp to the zero time and later ones add 1 s, so each edit
    // differs from the one before.
    stamps.config = stamps.config ? *stamps.config + 1s : FileTime{};
  }
  void open_window() {
    app->resumed(shell, clock.now());
    // A failed ASSERT leaves only this helper; the calling test would carry on.
    ASSERT_NE(shell.window, nullptr);
  }
  void event(cs::Event::Paired p) {
    app->user_event(UserEvent{cs::Event{std::move(p)}}, clock.now());
  }
  template <class E>
  void event(E e) {
    app->user_event(UserEvent{cs::Event{e}}, clock.now());
  }
  void pointer(double x, double y) {
    app->window_event({WindowEvent::PointerMoved{x, y}}, clock.now());
  }
  void press() { app->window_event({WindowEvent::LeftPressed{}}, clock.now()); }
  // The codes accepted at the fake clock's current time, with the current one first and a replaced
  // one after it while it is still in its grace time.
  std::vector<std::string> valid() {
    return shared->with_rotator(
        [&](pairing::code::CodeRotator& r) { return r.valid_codes(clock.now()); });
  }
  std::string code() {
    return shared->with_rotator([](pairing::code::CodeRotator& r) { return r.code(); });
  }
};

// The codec is VP8, which the video status test expects to see reported as the presenter's.
cs::Event::Paired anna(protocol::ClientKind kind = protocol::ClientKind::Desktop) {
  return {"Anna", "macOS 14", boost::asio::ip::make_address("10.0.0.9"),
          media_types::codec::VideoCodec::Vp8, kind};
}

TEST_F(AppTest, ASessionHoldsKeepAwakeFromPairedToEnded) {
  make();
  event(anna(protocol::ClientKind::Mobile));
  ASSERT_TRUE(app->session());
  EXPECT_EQ(app->session()->second, session::State::Connected);
  EXPECT_EQ(app->presenter_info()->kind, "mobile");
  EXPECT_EQ(awake.holders(), 1u);
  event(anna());  // a second pairing replaces the hold without a gap
  EXPECT_EQ(awake.holders(), 1u);
  event(cs::Event::Ended{session::End::PairingFailed});
  EXPECT_FALSE(app->session());
  EXPECT_FALSE(app->presenter_info());
  EXPECT_EQ(awake.holders(), 0u);
  // A state change that arrives after the end must not bring the session back.
  event(cs::Event::StateChanged{session::State::Presenting});
  EXPECT_FALSE(app->session());
}

TEST_F(AppTest, HeldStaysUntilTheResumedPresenterSharesAgain) {
  make();
  event(anna());
  event(cs::Event::Held{});
  event(cs::Event::Resumed{});
  // Being back and Connected isn't enough: the hold lasts until the presenter shares a picture
  // again.
  event(cs::Event::StateChanged{session::State::Connected});
  EXPECT_TRUE(app->held());
  event(cs::Event::StateChanged{session::State::Presenting});
  EXPECT_FALSE(app->held());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "server: presenter disconnected; holding the session for it to come back",
                "server: presenter is back"}));
}

TEST_F(AppTest, FullScreenForASessionOnlyWhenTheSessionEnteredIt) {
  config::Config cfg;
  cfg.fullscreen_during_session = true;
  make(cfg);
  open_window();
  event(anna());
  EXPECT_TRUE(shell.window->is_fullscreen);
  // Entering full screen sends the new view at once, without waiting for a resize to settle.
  EXPECT_EQ(app->view(), (Size{1920, 1080}));
  event(cs::Event::Ended{session::End::PairingFailed});
  EXPECT_FALSE(shell.window->is_fullscreen);

  // Here the operator enters full screen before the pairing, so the session doesn't own it and its
  // end must not undo it.
  app->window_event({WindowEvent::KeyPressed{Key::F11, false}}, clock.now());
  event(anna());
  event(cs::Event::Ended{session::End::PairingFailed});
  EXPECT_TRUE(shell.window->is_fullscreen);  // the operator's choice stays
  app->window_event({WindowEvent::KeyPressed{Key::Escape, true}}, clock.now());
  EXPECT_TRUE(shell.window->is_fullscreen);  // a repeat doesn't count
  app->window_event({WindowEvent::KeyPressed{Key::Escape, false}}, clock.now());
  EXPECT_FALSE(shell.window->is_fullscreen);
}

TEST_F(AppTest, TheViewIsTheWindowsRealSizeAfterEachChange) {
  make();
  open_window();
  // A full-screen request that nobody carries out: the window stays as it is.
  shell.window->fullscreen_takes = false;
  app->window_event({WindowEvent::KeyPressed{Key::F11, false}}, clock.now());
  ASSERT_TRUE(shell.window->is_fullscreen);
  // The window says it is full screen but still has its old size, and it is that size presenters
  // are told.
  EXPECT_EQ(app->view(), (Size{1280, 720}));
  // Once the window does cover its monitor, the settled resize reports it.
  shell.window->fullscreen_takes = true;
  app->window_event({WindowEvent::Resized{}}, clock.now());
  // A resize alone changes nothing yet. The view follows when the timer runs 500 ms later, so
  // dragging an edge doesn't send a stream of sizes.
  EXPECT_EQ(app->view(), (Size{1280, 720}));
  clock.advance(500ms);
  app->on_timer(clock.now());
  EXPECT_EQ(app->view(), (Size{1920, 1080}));
  EXPECT_EQ(shared->view_signal(true).get(), (cs::Shared::View{{1920, 1080}}));
  // A full screen on a monitor of another shape is that monitor's size.
  shell.window->monitor = Monitor{"tall", 0, 0, 1920, 1200};
  app->window_event({WindowEvent::Resized{}}, clock.now());
  clock.advance(500ms);
  app->on_timer(clock.now());
  // 1920x1200 is none of the three rounded sizes, which shows that full screen bypasses the
  // rounding.
  EXPECT_EQ(app->view(), (Size{1920, 1200}));
}

// The cases sit on both sides of each limit: 1280x720 stays, one more pixel of width gives
// 1600x900, and one more line above 900 gives 1920x1080.
TEST(ViewForWindow, RoundsToTheThreeSizes) {
  const std::pair<Size, Size> cases[] = {
      {{1280, 720}, {1280, 720}},  {{1281, 720}, {1600, 900}}, {{1600, 900}, {1600, 900}},
      {{1600, 901}, {1920, 1080}}, {{1400, 800}, {1600, 900}}, {{1920, 1080}, {1920, 1080}},
      {{640, 360}, {1280, 720}},
  };
  for (const auto& [window, view] : cases) {
    SCOPED_TRACE(::testing::Message() << window.w << "x" << window.h);
    EXPECT_EQ(view_for_window(window), view);
  }
}

TEST_F(AppTest, DoubleClickWithin500MsAndFivePixelsTogglesFullScreen) {
  struct Case {
    std::chrono::milliseconds gap;
    double dx;
    bool toggles;
  };
  // Both limits are inclusive: 500 ms and 5 pixels still toggle, while 501 ms or 6 pixels alone is
  // enough to prevent it.
  const Case cases[] = {{500ms, 5, true}, {501ms, 0, false}, {100ms, 6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gap.count() << " ms, " << c.dx << " px");
    make();
    open_window();
    pointer(300, 300);
    press();
    clock.advance(c.gap);
    pointer(300 + c.dx, 300);
    press();
    EXPECT_EQ(shell.window->is_fullscreen, c.toggles);
    // The next round starts with a fresh shell, so its window isn't already full screen.
    shell = FakeShell{};
  }
}

TEST_F(AppTest, TheEndButtonShowsOverVideoAndEndsTheSessionWithANewCode) {
  make();
  open_window();
  // The positions below depend on this size: x 960 is the middle, and y 108 is a tenth of the
  // height.
  shell.window->size = {1920, 1080};
  event(anna());
  pointer(960, 40);
  EXPECT_EQ(app->button(), Button::Hidden);  // only Connected: no button
  event(cs::Event::StateChanged{session::State::Presenting});
  // Near the top but off the button: it is shown without being hovered.
  pointer(700, 100);
  EXPECT_EQ(app->button(), Button::Shown);
  pointer(960, 40);
  EXPECT_EQ(app->button(), Button::Hovered);
  EXPECT_EQ(shell.window->cursor, Cursor::Hand);
  // At y 108 the pointer has left the top area, so the button goes although a screen is still
  // being shared.
  pointer(960, 108);
  EXPECT_EQ(app->button(), Button::Hidden);

  media_port_free = true;
  ASSERT_TRUE(app->start_media(47802));
  // Any serial above 0 counts as a picture, so the next redraw draws video with the button over
  // it.
  media->serial = 1;
  // The button was hidden by the last move, so the pointer has to come back before it can be drawn
  // and pressed.
  pointer(960, 40);
  app->redraw(clock.now());
  EXPECT_EQ(painter->calls, (std::vector<std::string>{"video", "button hovered"}));
  const std::string before = code();
  const auto ends = shared->ends_signal().get();
  press();
  // The first press ends the session and hides the button, so this one lands on plain video at the
  // same spot and time. It would toggle full screen if the first had been remembered as a click.
  press();  // a press on the button is never half of a double click
  EXPECT_FALSE(shell.window->is_fullscreen);
  EXPECT_NE(code(), before);
  EXPECT_GT(shared->ends_signal().get(), ends);
  // Only the new code is valid: ending from the room gives the old one no grace time.
  EXPECT_EQ(valid(), std::vector<std::string>{code()});
  EXPECT_EQ(app->button(), Button::Hidden);
}

TEST_F(AppTest, FramesShowTheIdleScreenUntilAPictureArrives) {
  make();
  open_window();
  media_port_free = true;
  ASSERT_TRUE(app->start_media(47802));
  event(anna());
  app->redraw(clock.now());
  ASSERT_TRUE(painter->last_idle);
  // No control port was set in this test, hence the first notice. A presenter who is only
  // Connected is named on the idle screen.
  EXPECT_EQ(painter->last_idle->notices,
            (std::vector<std::string>{"Presenters can't connect: port 47800 is unavailable",
                                      "Connected: Anna"}));
  event(cs::Event::StateChanged{session::State::Presenting});
  painter->calls.clear();
  app->redraw(clock.now());
  // Presenting has begun, but without a decoded picture the idle screen stays, so the room never
  // shows an empty frame.
  EXPECT_EQ(painter->calls, std::vector<std::string>{"idle"});  // serial 0 yet
  media->serial = 7;
  event(cs::Event::Held{});
  painter->calls.clear();
  app->redraw(clock.now());
  // While the session is held, the last picture stays on screen with the notice over it.
  EXPECT_EQ(painter->calls,
            (std::vector<std::string>{"video", "notice Reconnecting to Anna\u2026"}));
}

TEST_F(AppTest, IdleContentFollowsTheSettings) {
  config::Config cfg;
  // Two spaces count as no name, so the host name is shown for the room.
  cfg.room_name = "  ";
  cfg.address_hint = false;
  make(cfg);
  app->media_failed(47802);
  auto f = app->idle_frame(clock.now());
  EXPECT_EQ(f.room, "lobby7");
  EXPECT_EQ(f.host, "lobby7");
  EXPECT_EQ(f.more_hosts, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(f.error, "Media port 47802 is in use");
  // No time has passed since make, so the whole default rotation of 180 s is left.
  EXPECT_EQ(f.secs_left, 180u);
  EXPECT_EQ(f.hint, 0);
  app->set_control(nullptr, 47900);
  cfg.hostname = " display.example ";
  cfg.room_name = " Lobby ";
  loaded = config::Loaded{cfg, std::nullopt};
  stamps.config = FileTime{};
  clock.advance(1s);
  app->on_timer(clock.now());
  f = app->idle_frame(clock.now());
  EXPECT_EQ(f.room, " Lobby ");
  // The configured address is trimmed, while the room name above keeps its spaces.
  EXPECT_EQ(f.host, "display.example");
  EXPECT_TRUE(f.more_hosts.empty());
  // Port 47900 differs from the 47800 used elsewhere, so presenters have to be shown it.
  EXPECT_TRUE(f.show_port);
  EXPECT_EQ(f.control_port, 47900);
}

TEST_F(AppTest, APresentFailureIsFatal) {
  make();
  open_window();
  shell.window->fail_present = true;
  app->redraw(clock.now());
  // The failure both asks the loop to exit and leaves the error for take_fatal, which the program
  // reads afterwards.
  EXPECT_TRUE(shell.exited);
  auto fatal = app->take_fatal();
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->text(), "presenting a frame: lost");
}

TEST_F(AppTest, SavedPositionsMustPutTheTitleBarOnAMonitor) {
  struct Case {
    config::WindowState saved;
    bool used;
    Size size;
  };
  // At 800 pixels wide, x -39 still leaves enough of the title bar on the monitor and x -50
  // doesn't; x 3000 is past its right edge. The last case has no position, so only its size is
  // used, cut down to the monitor's 1920x1080.
  const Case cases[] = {
      {{Point{-50, 100}, 800, 600, std::nullopt, false, false}, false, kDefaultSize},
      {{Point{-39, 0}, 800, 600, std::nullopt, false, false}, true, {800, 600}},
      {{Point{3000, 10}, 800, 600, std::nullopt, false, false}, false, kDefaultSize},
      {{std::nullopt, 100000, 100000, std::nullopt, false, false}, true, {1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.saved.width);
    log.clear();
    shell = FakeShell{};
    make({}, c.saved);
    open_window();
    // A spec without a size leaves the window at the default one.
    EXPECT_EQ(shell.spec->size.value_or(kDefaultSize), c.size);
    // A rejected position is logged, so an empty log means the saved state was used.
    EXPECT_EQ(log.lines().empty(), c.used);
  }
}

TEST_F(AppTest, WakesWhenTheCountdownDropsAndRunsTheSecondCheck) {
  make();
  // Of the 180 s, 175.8 s are gone. The shown number drops when 4.0 s are left, 200 ms from here.
  // This call also runs the overdue settings check, which puts the next one 1 s later, at 176.8 s.
  clock.advance(175800ms);  // 4.2 s left
  EXPECT_EQ(app->on_timer(clock.now()) - clock.now(), 200ms);
  clock.advance(200ms);  // 4.0 s left: the next drop is 1 s away, the settings check 0.8 s
  EXPECT_EQ(app->on_timer(clock.now()) - clock.now(), 800ms);
  clock.advance(800ms);  // 3.2 s left, the settings check just ran
  EXPECT_EQ(app->on_timer(clock.now()) - clock.now(), 200ms);
}

TEST_F(AppTest, AChangedServerAddressInTheFilesChoosesTheCertificateAgain) {
  make();
  attach_console();
  struct Step {
    const char* hostname;
    bool reloads;
  };
  // The steps build on each other: each is compared with the address the step before it left in
  // use.
  const Step steps[] = {
      {"", false},  // another setting changed, the address did not
      {"lobby.example", true},
      {" lobby.example ", false},  // the same address once trimmed
      {"other.example", true},
      {"", true},  // back to detection
  };
  std::vector<std::string> want;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.hostname);
    config::Config cfg;
    cfg.hostname = s.hostname;
    cfg.room_name = "Lab";
    edit_settings(cfg);
    clock.advance(1s);
    app->on_timer(clock.now());
    if (s.reloads) {
      want.emplace_back(s.hostname);
    }
    // The whole list is compared, so an unwanted reload shows up as an extra entry even when the
    // address is the same.
    EXPECT_EQ(console->certificate_reloads, want);
  }
}

TEST_F(AppTest, SettingsReloadReclampsTheRotatorAndKeepsOldSettingsOnError) {
  make();
  const std::string six = code();
  config::Config cfg;
  // The rotator limits the length to 10, while the stored setting stays at 12, as the last check
  // shows.
  cfg.code_length = 12;
  loaded = config::Loaded{cfg, std::nullopt};
  stamps.config = FileTime{};
  clock.advance(1s);
  app->on_timer(clock.now());
  EXPECT_EQ(log.lines().back(), "server: settings reloaded");
  EXPECT_EQ(code().size(), 10u);
  // The code from before the reload stays valid for its grace time, so a presenter who is just
  // typing it can still connect.
  EXPECT_EQ(valid(), (std::vector<std::string>{code(), six}));
  loaded = std::unexpected(std::make_error_code(std::errc::permission_denied));
  // A change of the managed file alone also causes a reload, and this time the read fails.
  stamps.managed = FileTime{};
  for (int i = 0; i < 2; ++i) {
    clock.advance(1s);
    app->on_timer(clock.now());
    EXPECT_EQ(log.lines().back(), "server: reading settings: Permission denied");
  }
  // The failed reads left the earlier settings in use instead of falling back to the defaults.
  EXPECT_EQ(app->config().code_length, 12u);
}

TEST_F(AppTest, ABusyMediaPortIsRetriedEverySecond) {
  make();
  ASSERT_FALSE(app->start_media(47802));
  app->media_failed(47802);
  clock.advance(1s);
  app->on_timer(clock.now());
  EXPECT_TRUE(app->failed_media_port());
  // A retry that fails again logs nothing; otherwise a busy port would add a line every second.
  EXPECT_TRUE(log.lines().empty());
  media_port_free = true;
  clock.advance(1s);
  app->on_timer(clock.now());
  EXPECT_FALSE(app->failed_media_port());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"server: media port 47802 is free now: receiving video"});
  // Two tracks are offered only once the media side has started.
  EXPECT_EQ(shared->video_tracks(), 2u);
}

TEST(RoomCodecs, TheConfiguredCodecsThisBuildDecodes) {
  using media_types::codec::VideoCodec;
  // Stands for a build without an H.264 decoder, whatever the real build can do.
  const Decodable vp8_only = [](std::span<const VideoCodec> wanted) {
    std::vector<VideoCodec> out;
    std::ranges::copy_if(wanted, std::back_inserter(out),
                         [](VideoCodec c) { return c == VideoCodec::Vp8; });
    return out;
  };
  // Asks the real decoder list, so the cases using it expect a build that decodes both codecs.
  const Decodable build = [](std::span<const VideoCodec> w) { return codec::decodable(w); };
  const std::string skip = "server: video_codecs: skipping h264: this build has no decoder for it";
  struct Case {
    std::string name;
    const Decodable& decodable;
    std::vector<VideoCodec> configured;
    std::vector<VideoCodec> room;
    std::vector<std::string> lines;
  };
  // Repeats pass through untouched. When nothing usable is left, the room accepts all that the
  // build decodes, so it never ends up with an empty list.
  const Case cases[] = {
      {"repeats and order kept",
       build,
       {VideoCodec::H264, VideoCodec::Vp8, VideoCodec::H264},
       {VideoCodec::H264, VideoCodec::Vp8, VideoCodec::H264},
       {}},
      {"none configured",
       build,
       {},
       {VideoCodec::Vp8, VideoCodec::H264},
       {"server: video_codecs: nothing usable configured; accepting vp8, h264"}},
      {"one skipped", vp8_only, {VideoCodec::H264, VideoCodec::Vp8}, {VideoCodec::Vp8}, {skip}},
      {"none usable",
       vp8_only,
       {VideoCodec::H264},
       {VideoCodec::Vp8},
       {skip, "server: video_codecs: nothing usable configured; accepting vp8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    EXPECT_EQ(room_codecs(c.configured, c.decodable), c.room);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST_F(AppTest, TheConsoleHearsTheVideoStatusAndThePresence) {
  using media_types::codec::VideoCodec;
  using protocol::gateway::Presence;
  config::Config cfg;
  cfg.video_codecs = {VideoCodec::H264, VideoCodec::Vp8};
  make(cfg);
  // Set before the console is attached, because attaching reports the video status at once.
  shared->set_undecodable({{VideoCodec::H264, "no decoder"}});
  attach_console();
  const admin::VideoStatus idle{
      {VideoCodec::H264, VideoCodec::Vp8}, {{VideoCodec::H264, "no decoder"}}, {}, {}};
  ASSERT_EQ(console->videos.size(), 1u);
  EXPECT_EQ(console->videos.back(), idle);
  // Attaching alone reports no presence; the first one comes with the view below.
  EXPECT_TRUE(console->presences.empty());

  open_window();
  app->send_view();
  ASSERT_FALSE(console->presences.empty());
  EXPECT_EQ(console->presences.back(),
            std::pair(Presence::Idle, std::optional(protocol::gateway::View{1280, 720})));

  event(anna());
  admin::VideoStatus sharing = idle;
  sharing.presenter = "Anna";
  sharing.presenter_codec = VideoCodec::Vp8;
  EXPECT_EQ(console->videos.back(), sharing);
  // The console is told Presenting from the pairing on, while the session state is still
  // Connected.
  EXPECT_EQ(console->presences.back().first, Presence::Presenting);
  event(cs::Event::StateChanged{session::State::Presenting});
  EXPECT_EQ(console->videos.back(), sharing);

  event(cs::Event::Ended{session::End::PairingFailed});
  EXPECT_EQ(console->videos.back(), idle);
  EXPECT_EQ(console->presences.back(),
            std::pair(Presence::Idle, std::optional(protocol::gateway::View{1280, 720})));
}

TEST_F(AppTest, SettingThePasswordRedrawsWithoutTheSetUpNotice) {
  make();
  // Without a control port the idle screen would also carry the notice that presenters can't
  // connect.
  app->set_control(nullptr, 47800);
  open_window();
  attach_console();
  // The App keeps its own copy of the flag, read when the console was attached and again at each
  // one-second check, so the fake's new value below takes effect only at the next on_timer.
  EXPECT_FALSE(app->password_unset());
  console->unset = true;
  // The first round finds the flag changed and asks for one redraw; the second finds it the same
  // and asks for none.
  for (const bool flips : {true, false}) {
    SCOPED_TRACE(flips);
    clock.advance(1s);
    app->redraw(clock.now());  // the countdown is drawn: only the check may ask again
    const int before = shell.window->redraws;
    app->on_timer(clock.now());
    EXPECT_EQ(shell.window->redraws - before, flips ? 1 : 0);
  }
  EXPECT_TRUE(app->password_unset());
  app->redraw(clock.now());
  EXPECT_EQ(painter->last_idle->notices,
            std::vector<std::string>{"Set up admin here: https://localhost:47801/admin/"});

  console->unset = false;
  clock.advance(1s);
  app->redraw(clock.now());
  const int before = shell.window->redraws;
  app->on_timer(clock.now());
  EXPECT_EQ(shell.window->redraws - before, 1);
  app->redraw(clock.now());
  EXPECT_TRUE(painter->last_idle->notices.empty());
}

TEST_F(AppTest, TheHealthRecordSaysWhatIsWrong) {
  using media_types::codec::VideoCodec;
  struct Case {
    std::string name;
    std::string hostname;
    std::optional<std::string> warning;
    std::optional<std::uint16_t> moved_from;
    bool unset;
    bool control;
    bool media_failed;
    bool paired;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"all well", "", std::nullopt, std::nullopt, false, true, false, false, {}},
      {"password unset",
       "",
       std::nullopt,
       std::nullopt,
       true,
       true,
       false,
       true,
       {"The admin password isn't set: open https://localhost:47801/admin/ on the room PC"}},
      {"everything",
       " display.example ",
       "config.json: bad",
       47700,
       true,
       false,
       true,
       false,
       {"The settings file has errors, so the defaults are in use",
        "Admin port 47700 was in use; the admin page is on port 47801",
        "Presenters can't connect: port 47800 is unavailable",
        "Media port 47802 is in use: shared screens can't be shown",
        "H.264 not available on this PC: no decoder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    attach_console();
    console->moved_from = c.moved_from;
    console->unset = c.unset;
    if (c.control) {
      // Leaving this out is what produces the problem that presenters can't connect.
      app->set_control(nullptr, 47800);
    }
    if (c.media_failed) {
      // The one-second check below tries the port again and fails, since media_port_free is false,
      // so the problem is still reported.
      app->media_failed(47802);
      shared->set_undecodable({{VideoCodec::H264, "no decoder"}});
    }
    if (c.paired) {
      event(anna(protocol::ClientKind::Browser));
    }
    config::Config cfg;
    cfg.hostname = c.hostname;
    cfg.ports.http = 8080;
    // The edit makes the next check reload the files, and the health record is sent in the same
    // on_timer call.
    edit_settings(cfg, c.warning);
    clock.advance(1s);
    app->on_timer(clock.now());
    ASSERT_FALSE(console->healths.empty());
    const protocol::gateway::Health& h = console->healths.back();
    EXPECT_EQ(h.room_name, "lobby7");
    // A configured address is trimmed and used as the host name; the detected addresses are then
    // left out.
    EXPECT_EQ(h.host_name, c.hostname.empty() ? "lobby7" : "display.example");
    EXPECT_EQ(h.addresses, c.hostname.empty() ? std::vector<std::string>{"10.0.0.5"}
                                              : std::vector<std::string>{});
    EXPECT_EQ(h.web_port, 8080);
    EXPECT_EQ(h.problems, c.problems);
    if (c.paired) {
      EXPECT_EQ(h.presenter, (protocol::gateway::PresenterInfo{"Anna", "browser", "macOS 14"}));
    } else {
      EXPECT_FALSE(h.presenter);
    }
    EXPECT_EQ(h.managed_revision, 0u);
    EXPECT_FALSE(h.background_sha256);
  }
}

TEST_F(AppTest, TheRelayIsWokenOnlyWhenItsSettingsMayHaveChanged) {
  struct Case {
    std::string name;
    std::function<void(config::Config&, config::policy::Policy&)> change;
    int wakes;
  };
  // A room name doesn't concern the relay, so it causes no wake. The last case changes only the
  // policy's problems, and that does.
  const Case cases[] = {
      {"room name", [](config::Config& c, config::policy::Policy&) { c.room_name = "Lobby"; }, 0},
      {"relay server",
       [](config::Config& c, config::policy::Policy&) { c.relay.server = "relay.example"; }, 1},
      {"enroll code",
       [](config::Config& c, config::policy::Policy&) { c.relay.enroll_code = "ABCD"; }, 1},
      {"enabled", [](config::Config& c, config::policy::Policy&) { c.relay.enabled = true; }, 1},
      {"forced preferences",
       [](config::Config&, config::policy::Policy& p) { p.problems = {"room_name: not a text"}; },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe returns this member, so a problem set in one case would otherwise carry over into
    // the next.
    policy = {};
    make();
    attach_console();
    config::Config cfg;
    c.change(cfg, policy);
    edit_settings(cfg);
    clock.advance(1s);
    app->on_timer(clock.now());
    EXPECT_EQ(console->wakes, c.wakes);
    clock.advance(1s);
    app->on_timer(clock.now());  // nothing changed since
    // The count stays as it was, so a wake comes from a change and not from each check.
    EXPECT_EQ(console->wakes, c.wakes);
  }
}

TEST_F(AppTest, TheIdleScreenShowsTheConsolesHintPortsAndNotices) {
  struct Case {
    bool hint_on;
    bool console;
    bool offered;
    std::uint8_t hint;
  };
  // 0 means the hint is switched off, 1 that it shows without an offer to share from the console,
  // and 2 that the console makes that offer. Without a console nothing can be offered, so the
  // second case gives 1.
  const Case cases[] = {
      {false, true, true, 0},
      {true, false, true, 1},
      {true, true, true, 2},
      {true, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hint_on << c.console << c.offered);
    config::Config cfg;
    cfg.address_hint = c.hint_on;
    make(cfg);
    app->set_control(nullptr, 47800);
    if (c.console) {
      attach_console();
      console->share_offered = c.offered;
      console->download = 8080;
    }
    const IdleFrame f = app->idle_frame(clock.now());
    EXPECT_EQ(f.hint, c.hint);
    EXPECT_EQ(f.download_port, c.console ? std::optional<std::uint16_t>(8080) : std::nullopt);
    EXPECT_TRUE(f.notices.empty());
  }
  // The last case attached a console to the App now in use, so the pointer is valid here.
  console->moved_from = 47700;
  console->unset = true;
  EXPECT_EQ(app->idle_frame(clock.now()).notices,
            (std::vector<std::string>{"Admin port 47700 was in use. Please connect at:",
                                      "https://localhost:47801/admin/"}));
}

TEST(ProxyTest, FrameSignalsCoalesceAndPostsAfterCloseAreDropped) {
  int wakes = 0;
  Proxy proxy([&] { ++wakes; });
  EXPECT_TRUE(proxy.post(UserEvent{UserEvent::Frame{}}));
  EXPECT_TRUE(proxy.post(UserEvent{UserEvent::Frame{}}));
  EXPECT_TRUE(proxy.post(UserEvent{cs::Event{cs::Event::CodeReplaced{}}}));
  // Only the first post wakes the loop; the others find events already waiting to be taken.
  EXPECT_EQ(wakes, 1);
  // The two frame signals became one, which leaves a frame and the control event.
  EXPECT_EQ(proxy.take().size(), 2u);
  proxy.close();
  EXPECT_FALSE(proxy.post(UserEvent{UserEvent::Frame{}}));
}

}  // namespace
}  // namespace server::app
