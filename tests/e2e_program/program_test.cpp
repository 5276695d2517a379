// The display program end to end on a virtual X server: what the window
// shows, its keys and clicks, and how the process starts and stops.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/temp_dir.hpp"
#include "base/testing/ports.hpp"
#include "display_fixture.hpp"
#include "render/end_button.hpp"
#include "screen_reader.hpp"

namespace e2e {
namespace {

using base::testing::read_text;
using base::testing::reserve_port;
using base::testing::ReservedPort;
using base::testing::TempDir;
using base::testing::write_text;

// Each test gets its own directory and ports, while the virtual display is started once and shared
// by the whole suite. A test writes config.json, starts the program, waits for its stderr line and
// window, and then compares grabbed pixels with a screen drawn here from the same room name and
// ports.
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // The static pointer takes ownership; TearDownTestSuite deletes it, which stops the servers
    // before another suite starts its own.
    display_ = VirtualDisplay::start(why).release();
    if (display_ == nullptr) {
      skip_reason_ = why;
    }
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    // A machine that can't run the display skips each test with the reason found at suite start,
    // and the test body doesn't run.
    if (display_ == nullptr) {
      GTEST_SKIP() << skip_reason_;
    }
    new_room.emplace("Lobby 7", control_port.number(), http_port.number(), admin_port.number());
  }

  // `extra` goes in as it stands before "ports", so it must end with a comma, as in
  // `"code_rotation_secs": 10, `. Doubled braces are literal ones for fmt::format.
  std::string config(const std::string& extra = "") const {
    return fmt::format(
        R"({{"room_name": "Lobby 7", "hostname": "display.test", {}"ports": {{"control": {},
        "admin": {}, "media": {}, "http": {}, "https": {}}}}})",
        extra, control_port.number(), admin_port.number(), media_port.number(), http_port.number(),
        https_port.number());
  }

  // The empty values remove variables inherited from the developer's session, so that the program
  // can only reach the virtual display, or none when with_display is false.
  std::map<std::string, std::string> env(bool with_display = true) const {
    return {{"DISPLAY", with_display ? display_->name() : ""},
            {"WAYLAND_DISPLAY", ""},
            {"SDL_VIDEODRIVER", ""},
            {"XDG_DATA_HOME", (home / "xdg").string()}};
  }

  // Returns as soon as the process is started; the caller waits for a line, a window or the exit.
  std::unique_ptr<Program> start(const std::filesystem::path& data) {
    return std::make_unique<Program>(std::vector<std::string>{"--data-dir", data.string()}, env());
  }

  render::IdleContent idle() const { return new_room->content(); }

  // The program's window once it listens for presenters; none when it never does.
  static std::optional<DisplayWindow> window_of(Program& program) {
    // Waiting for the line first means that a program which stops early ends the wait at the end
    // of its output, instead of a search for a window that never comes.
    if (!program.wait_line("server: presenters connect on port")) {
      return std::nullopt;
    }
    // The title carries the room name that config() writes, so a test with another name has to
    // search for the window itself.
    return DisplayWindow::find(display_->name(), "Mirravane: Lobby 7");
  }

  static inline VirtualDisplay* display_ = nullptr;
  static inline std::string skip_reason_;
  TempDir home{"mv-program"};
  std::filesystem::path data = home / "data";
  // Held while the test runs: the program listens on them.
  ReservedPort control_port = reserve_port();
  ReservedPort media_port = reserve_port();
  ReservedPort admin_port = reserve_port();
  ReservedPort http_port = reserve_port();
  ReservedPort https_port = reserve_port();
  std::optional<NewRoomScreen> new_room;
};

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Compares pixel by pixel over a half-open range: x1 and y1 are left out, so 0, 0, 640, 120 covers
// columns 0 to 639 and rows 0 to 119. Both images must reach that far, since at() checks no
// bounds.
bool same_region(const Pixels& a, const Pixels& b, std::uint32_t x0, std::uint32_t y0,
                 std::uint32_t x1, std::uint32_t y1) {
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      if (a.at(x, y) != b.at(x, y)) {
        return false;
      }
    }
  }
  return true;
}

TEST_F(ProgramTest, TheIdleScreenShowsTheRoomTheCodeAndTheAddress) {
  std::filesystem::create_directories(data);
  write_text(data / "config.json", config());
  auto program = start(data);
  ASSERT_TRUE(program->wait_line(
      fmt::format("server: presenters connect on port {}", control_port.number())))
      << fmt::format("{}", fmt::join(program->lines(), "\n"));
  auto window = DisplayWindow::find(display_->name(), "Mirravane: Lobby 7");
  ASSERT_TRUE(window);
  Pixels screen;
  // The window can exist before its first frame is drawn, so this polls until two opposite corners
  // have the background colour, and keeps that grab for the comparisons.
  ASSERT_TRUE(eventually([&] {
    screen = window->grab();
    return screen.width == 1280 && screen.height == 720 && screen.at(0, 0) == 0x1B2633 &&
           screen.at(1279, 719) == 0x1B2633;
  }));
  // Drawn at the size just checked, so equal coordinates mean the same place in both images.
  const Pixels expected = draw_idle(idle(), 1280, 720);
  EXPECT_TRUE(same_region(screen, expected, 0, 0, 640, 120)) << "room name";
  EXPECT_TRUE(same_region(screen, expected, 0, 600, 1280, 720)) << "address and hint";
  const auto code = read_code(screen, idle(), 6);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  // The ring: the drawn frame differs from one without it only around the code.
  EXPECT_FALSE(same_region(screen, expected, 640, 120, 1280, 600));
}

TEST_F(ProgramTest, TheCodeChangesWhenItsPeriodEnds) {
  std::filesystem::create_directories(data);
  write_text(data / "config.json", config(R"("code_rotation_secs": 10, )"));
  auto program = start(data);
  auto window = window_of(*program);
  ASSERT_TRUE(window) << fmt::format("{}", fmt::join(program->lines(), "\n"));
  std::optional<std::string> first;
  // The assignment inside the condition keeps the code that was read, for the comparison below.
  ASSERT_TRUE(
      eventually([&] { return (first = read_code(window->grab(), idle(), 6)).has_value(); }));
  std::optional<std::string> later;
  EXPECT_TRUE(eventually(
      [&] {
        later = read_code(window->grab(), idle(), 6);
        // A grab without a readable code doesn't count as a change; the polling goes on.
        return later && *later != *first;
      },
      25s))
      << *first;
}

TEST_F(ProgramTest, F11DoubleClickAndEscapeSwitchFullScreen) {
  std::filesystem::create_directories(data);
  write_text(data / "config.json", config());
  auto program = start(data);
  auto window = window_of(*program);
  ASSERT_TRUE(window) << fmt::format("{}", fmt::join(program->lines(), "\n"));
  const Size full{1920, 1080}, windowed{1280, 720};
  // The switch is judged by size alone, so the starting size has to be settled before the first
  // key.
  ASSERT_TRUE(eventually([&] { return window->size() == windowed; }));
  const std::string id = std::to_string(window->id());
  window->xdotool({"windowactivate", "--sync", id});
  window->xdotool({"key", "--window", id, "F11"});
  EXPECT_TRUE(eventually([&] { return window->size() == full; }));
  window->xdotool({"key", "--window", id, "F11"});
  EXPECT_TRUE(eventually([&] { return window->size() == windowed; }));
  // Two clicks count as a double click when the program handles them within
  // half a second; on a loaded machine the second can be handled late and
  // count as a first click again, so the gesture gets three tries.
  bool toggled = false;
  // Stops at the first success, because another double click would switch back.
  for (int tries = 0; tries < 3 && !toggled; ++tries) {
    // The clicks come 120 ms apart, well inside the half second.
    window->xdotool({"mousemove", "--window", id, "300", "300", "click", "--repeat", "2", "--delay",
                     "120", "1"});
    // A shorter bound than the default, since a try that failed should soon be followed by the
    // next.
    toggled = eventually([&] { return window->size() == full; }, 10s);
  }
  EXPECT_TRUE(toggled);
  window->xdotool({"key", "--window", id, "Escape"});
  EXPECT_TRUE(eventually([&] { return window->size() == windowed; }));
}

// X with the display program alone: nobody answers the desktop's full-screen
// request, so the program covers the screen itself.
class ProgramWithoutWindowManagerTest : public ProgramTest {
 protected:
  // Hides the base's version and fills the same static display_. The base's TearDownTestSuite has
  // reset it by then or will do so later: suites run one after another, so only one of them holds
  // a display at a time.
  static void SetUpTestSuite() {
    std::string why;
    display_ = VirtualDisplay::start(why, false).release();
    if (display_ == nullptr) {
      skip_reason_ = why;
    }
  }

  // The whole idle screen at full size, its code readable.
  bool shows_whole_screen(const DisplayWindow& window) {
    // The two strips are those of the 1280 x 720 comparison scaled by 1.5: 640 x 120 becomes 960 x
    // 180, and row 600 becomes 900. The area of the code is left out because the ring there
    // changes with time; read_code covers it.
    const Pixels screen = window.grab();
    if (screen.width != 1920 || screen.height != 1080 || !read_code(screen, idle(), 6)) {
      return false;
    }
    const Pixels expected = draw_idle(idle(), 1920, 1080);
    return same_region(screen, expected, 0, 0, 960, 180) &&
           same_region(screen, expected, 0, 900, 1920, 1080);
  }
};

TEST_F(ProgramWithoutWindowManagerTest, F11CoversTheScreenAndShowsTheWholeCode) {
  std::filesystem::create_directories(data);
  write_text(data / "config.json", config());
  auto program = start(data);
  auto window = window_of(*program);
  ASSERT_TRUE(window) << fmt::format("{}", fmt::join(program->lines(), "\n"));
  ASSERT_TRUE(eventually([&] { return window->size() == Size{1280, 720}; }));
  const std::string id = std::to_string(window->id());
  // windowfocus sets the X input focus directly, whereas windowactivate asks a window manager, and
  // there is none here.
  window->xdotool({"windowfocus", "--sync", id});
  window->xdotool({"key", "--window", id, "F11"});
  // The size could be right before the new frame is drawn, so the picture itself is polled.
  EXPECT_TRUE(eventually([&] { return shows_whole_screen(*window); }));
  window->xdotool({"key", "--window", id, "Escape"});
  EXPECT_TRUE(eventually([&] { return window->size() == Size{1280, 720}; }));
  EXPECT_TRUE(eventually([&] { return read_code(window->grab(), idle(), 6).has_value(); }));
}

TEST_F(ProgramWithoutWindowManagerTest, ASavedFullScreenStartsCoveringTheScreen) {
  std::filesystem::create_directories(data);
  write_text(data / "config.json", config());
  // Written before the start, so that full screen comes from the saved state alone: the test sends
  // no key.
  write_text(data / "window.json",
             R"({"position": null, "width": 1280, "height": 720, "monitor": null, )"
             R"("fullscreen": true, "maximized": false})");
  auto program = start(data);
  auto window = window_of(*program);
  ASSERT_TRUE(window) << fmt::format("{}", fmt::join(program->lines(), "\n"));
  EXPECT_TRUE(eventually([&] { return shows_whole_screen(*window); }));
}

TEST_F(ProgramTest, ASecondDisplayOnTheSameDirectoryExitsWithOneLine) {
  std::filesystem::create_directories(data);
  write_text(data / "config.json", config());
  auto first = start(data);
  // The first program must be up before the second starts; otherwise it wouldn't be settled which
  // of them gets the directory.
  ASSERT_TRUE(first->wait_line("server: presenters connect on port"));
  auto second = start(data);
  // wait_exit also joins the reader thread, so the list compared next holds everything the second
  // program said.
  EXPECT_EQ(second->wait_exit(), 1);
  EXPECT_EQ(second->lines(),
            std::vector<std::string>{fmt::format(
                "server: Mirravane Server is already running on this computer. Data directory: {}",
                data.string())});
  EXPECT_FALSE(first->wait_exit(0ms));  // the first one runs on
}

TEST_F(ProgramTest, AnUnparsableSettingsFileGivesDefaultsAndAWarning) {
  std::filesystem::create_directories(data);
  // Cut off after the colon, so it is not valid JSON.
  write_text(data / "config.json", "{\"room_name\": ");
  auto program = start(data);
  auto warning = program->wait_line("; using defaults");
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->starts_with("server: " + (data / "config.json").string() + ": "))
      << *warning;
  EXPECT_EQ(read_text(data / "config.json"), "{\"room_name\": ");  // left as it was
  // With the defaults the room is named after the computer, so the expected title is built from
  // `uname -n`, whose newline run trims.
  auto window =
      DisplayWindow::find(display_->name(), "Mirravane: " + run({"uname", "-n"}, {}).first);
  ASSERT_TRUE(window);
  EXPECT_TRUE(eventually([&] { return window->grab().at(0, 0) == 0x1B2633; }));
}

TEST_F(ProgramTest, WithoutADisplayTheProgramStopsWithStatusOne) {
  // Unlike the other tests this one doesn't create the data directory, since the permissions
  // checked at the end must be those the program gives it.
  auto program =
      std::make_unique<Program>(std::vector<std::string>{"--data-dir", data.string()}, env(false));
  EXPECT_EQ(program->wait_exit(), 1);
  const auto lines = program->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("server: no display to show the room screen on"))
      << lines.back();
  // The program made the data directory, so it keeps it to its owner.
  EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(ProgramTest, ABusyMediaPortIsShownAndRetriedUntilItFrees) {
  // SOCK_CLOEXEC keeps the socket out of the program started below. An inherited copy would hold
  // the port even after close(holder), and the retry could never succeed.
  const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The address stays zero, which is INADDR_ANY, so the port is taken on all IPv4 interfaces.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(media_port.number());
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::filesystem::create_directories(data);
  write_text(data / "config.json", config());
  // Started only after the bind, so that its first attempt on the port fails.
  auto program = start(data);
  EXPECT_TRUE(program->wait_line(
      fmt::format("server: can't receive video: media port {}: ", media_port.number())));
  auto window = window_of(*program);
  ASSERT_TRUE(window) << fmt::format("{}", fmt::join(program->lines(), "\n"));
  auto with_error = idle();
  const std::string error = fmt::format("Media port {} is in use", media_port.number());
  with_error.error = error;
  const Pixels expected = draw_idle(with_error, 1280, 720);
  // Takes in everything below the room name, the area of the code included: with an error the
  // whole of it must match the drawing.
  EXPECT_TRUE(eventually([&] { return same_region(window->grab(), expected, 0, 120, 1280, 720); }));
  close(holder);
  EXPECT_TRUE(program->wait_line(
      fmt::format("server: media port {} is free now: receiving video", media_port.number())));
  // A readable code shows that the normal idle screen has replaced the error.
  EXPECT_TRUE(eventually([&] { return read_code(window->grab(), idle(), 6).has_value(); }));
}

TEST_F(ProgramTest, ASharedDataDirectoryIsRefused) {
  std::filesystem::create_directories(data);
  // Mode 1777, as /tmp usually has: anyone may create files there.
  std::filesystem::permissions(data,
                               std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  auto program = start(data);
  EXPECT_EQ(program->wait_exit(), 1);
  const auto lines = program->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("is shared with other accounts"), std::string::npos) << lines[0];
  // The refusal has to come before the program creates its lock file in the directory.
  EXPECT_FALSE(std::filesystem::exists(data / "server.lock"));
}

TEST_F(ProgramTest, ClosingSavesTheWindowAndRecordsTheStop) {
  std::filesystem::create_directories(data);
  write_text(data / "config.json", config());
  auto program = start(data);
  // Waits until the program listens and has its window, so that the signal meets a running program
  // and not one still starting.
  ASSERT_TRUE(window_of(*program));
  program->terminate();  // SDL turns it into a quit request
  EXPECT_EQ(program->wait_exit(), 0);
  EXPECT_TRUE(std::filesystem::exists(data / "window.json"));
  // Read after the exit, when nothing more is being written by the program.
  const std::string audit = read_text(data / "logs" / "audit.jsonl");
  EXPECT_NE(audit.find(R"("event":"server_started","version":"0.3.0")"), std::string::npos)
      << audit;
  EXPECT_NE(audit.rfind(R"("event":"server_stopped")"), std::string::npos) << audit;
  EXPECT_TRUE(read_text(data / "key.pem").starts_with("MIRRAVANE-SEALED-1\n"));
}

// Only WAYLAND_DISPLAY set: SDL's Wayland driver has no window framebuffer,
// so the frame goes through a texture.
TEST(ProgramOnWaylandTest, TheIdleScreenShowsTheWholeCode) {
  std::string why;
  auto weston = WestonDisplay::start(why);
  if (!weston) {
    GTEST_SKIP() << why;
  }
  TempDir home{"mv-wayland"};
  const auto data = home / "data";
  std::filesystem::create_directories(data);
  // This test has no fixture, so it reserves its own ports; the objects must live to the end of
  // the test to keep them reserved.
  const ReservedPort control = reserve_port(), admin = reserve_port(), media = reserve_port(),
                     http = reserve_port(), https = reserve_port();
  const std::uint16_t control_port = control.number(), admin_port = admin.number(),
                      http_port = http.number();
  write_text(
      data / "config.json",
      fmt::format(R"({{"room_name": "Lobby 7", "hostname": "display.test", "ports": )"
                  R"({{"control": {}, "admin": {}, "media": {}, "http": {}, "https": {}}}}})",
                  control_port, admin_port, media.number(), http_port, https.number()));
  auto env = weston->env();
  env["XDG_DATA_HOME"] = (home / "xdg").string();
  Program program({"--data-dir", data.string()}, env);
  ASSERT_TRUE(program.wait_line("server: presenters connect on port"));
  const NewRoomScreen new_room("Lobby 7", control_port, http_port, admin_port);
  const render::IdleContent content = new_room.content();
  // The program's window is not an X window here. What can be grabbed is Weston's output window,
  // which the kiosk shell fills with the program, so the coordinates are the same as in the idle
  // screen.
  const DisplayWindow output(weston->x_display(), weston->output());
  Pixels screen;
  EXPECT_TRUE(eventually([&] {
    screen = output.grab();
    return screen.width == 1280 && read_code(screen, content, 6).has_value();
  })) << fmt::format("{}", fmt::join(program.lines(), "\n"));
  EXPECT_TRUE(same_region(screen, draw_idle(content, 1280, 720), 0, 600, 1280, 720));
  // One check without waiting: none means that the process hasn't ended.
  EXPECT_FALSE(program.wait_exit(0ms));  // still running after its frames
}

TEST(ProgramOnWaylandTest, WithoutAnInputSeatTheProgramStopsWithStatusOne) {
  std::string why;
  // The second argument selects the headless back end.
  auto weston = WestonDisplay::start(why, true);
  if (!weston) {
    GTEST_SKIP() << why;
  }
  TempDir home{"mv-wayland"};
  auto env = weston->env();
  env["XDG_DATA_HOME"] = (home / "xdg").string();
  Program program({"--data-dir", (home / "data").string()}, env);
  // A crash would give 128 plus the signal number, such as 139 for SIGSEGV, so 1 means an orderly
  // stop.
  EXPECT_EQ(program.wait_exit(), 1);  // not a crash in SDL
  const auto lines = program.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "server: no display to show the room screen on: the Wayland compositor offers no "
            "input seat, and SDL's Wayland driver can't start without one");
}

// A WebRTC sender the presenter shares through, and the files it needs
// besides node.
struct Sender {
  // Serves both as the test's name suffix and as the --sender argument of the presenter script.
  std::string name;
  std::vector<std::string> needs;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in messages instead of
// the struct's raw bytes.
void PrintTo(const Sender& sender, std::ostream* os) { *os << sender.name; }

std::string peer_module(const std::string& name) {
  return std::string(MV_SOURCE_DIR) + "/tests/peers/node_modules/" + name;
}

const Sender senders[] = {
    {"wrtc", {peer_module("@roamhq/wrtc")}},
    {"chromium", {"/usr/bin/chromium", peer_module("playwright-core")}},
};

// Why `sender` can't run here, if it can't.
std::optional<std::string> missing(const Sender& sender) {
  // Checked apart from the needs because node is found through PATH, while those are paths that
  // must exist.
  if (run({"sh", "-c", "command -v node"}, {}).second != 0) {
    return "node is not installed";
  }
  for (const auto& need : sender.needs) {
    if (!std::filesystem::exists(need)) {
      return need + " is missing (scripts/bootstrap installs it)";
    }
  }
  return std::nullopt;
}

// MV_E2E_MEASURE=1: a 1080p pattern (wrtc; Chromium's canvas stays 640x360),
// the statistics line and the time from SIGTERM to exit, for a measured note.
bool measuring() { return std::getenv("MV_E2E_MEASURE") != nullptr; }

// The program with a presenter paired and sharing its red test pattern.
struct Session {
  // Members are destroyed in reverse order, so the presenter is stopped before the program it is
  // connected to.
  std::unique_ptr<Program> program;
  std::optional<DisplayWindow> window;
  std::unique_ptr<Program> presenter;
};

// Uses WithParamInterface rather than TestWithParam, which would bring in a second ::testing::Test
// beside the one ProgramTest already has.
class ProgramTestWithSender : public ProgramTest, public ::testing::WithParamInterface<Sender> {
 protected:
  // Starts the program and a presenter sharing through `sender`, until the
  // pattern shows; a fatal failure says where it stopped.
  void share(const Sender& sender, Session& s) {
    std::filesystem::create_directories(data);
    write_text(data / "config.json", config());
    std::vector<std::string> args{"--data-dir", data.string()};
    if (measuring()) {
      args.emplace_back("--stats");
    }
    s.program = std::make_unique<Program>(args, env());
    s.window = window_of(*s.program);
    ASSERT_TRUE(s.window) << fmt::format("{}", fmt::join(s.program->lines(), "\n"));
    std::optional<std::string> code;
    // The presenter needs the code as a person would read it, so it is taken from the window's
    // pixels.
    ASSERT_TRUE(
        eventually([&] { return (code = read_code(s.window->grab(), idle(), 6)).has_value(); }));

    // The script reports its progress as JSON lines on stdout, which wait_line searches; its
    // stderr goes to the log that the failure messages print.
    s.presenter = Program::command(
        {"node", std::string(MV_SOURCE_DIR) + "/tests/e2e_program/presenter_session.mjs", "--port",
         control_port.text(), "--code", *code, "--width", measuring() ? "1920" : "640", "--height",
         measuring() ? "1080" : "360", "--sender", sender.name},
        {}, home / "presenter.log");
    ASSERT_TRUE(s.presenter->wait_line(R"("event":"paired")", 30s))
        << read_text(home / "presenter.log")
        << fmt::format("{}", fmt::join(s.presenter->lines(), "\n"));
    ASSERT_TRUE(s.presenter->wait_line(R"("event":"answered")", 30s))
        << read_text(home / "presenter.log")
        << fmt::format("{}", fmt::join(s.presenter->lines(), "\n"));
    // The test pattern fills the 16:9 window: solid red in the middle.
    auto red = [](std::uint32_t p) {
      // Thresholds instead of an exact colour, since encoding and scaling shift it: 0xE02010 (224,
      // 32, 16) passes, 0xE05010 fails on green (80).
      return (p >> 16 & 0xFF) > 200 && (p >> 8 & 0xFF) < 60 && (p & 0xFF) < 60;
    };
    ASSERT_TRUE(eventually([&] { return red(s.window->grab().at(640, 360)); }, 30s))
        << fmt::format("{:06x}", s.window->grab().at(640, 360));
  }
};

// The name becomes part of the test's full name, so it may hold only letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Senders, ProgramTestWithSender, ::testing::ValuesIn(senders),
                         [](const auto& p) { return p.param.name; });

TEST_P(ProgramTestWithSender, APresenterPairsSharesAndIsEndedFromTheRoom) {
  if (auto why = missing(GetParam())) {
    GTEST_SKIP() << *why;
  }
  Session s;
  // An ASSERT inside share returns only from share, so this check is what stops the test as well.
  ASSERT_NO_FATAL_FAILURE(share(GetParam(), s));
  auto& program = s.program;
  auto& window = s.window;
  auto& presenter = s.presenter;

  if (measuring()) {
    // Lets the program print statistics for a while before the session is ended.
    std::this_thread::sleep_for(25s);
    for (const auto& line : program->lines()) {
      if (line.starts_with("server stats: ")) {
        std::printf("%s\n", line.c_str());
      }
    }
  }
  // Hover the End-session button at the top centre, then click it.
  const std::string id = std::to_string(window->id());
  // Two different points, so that the second move is a real motion even if the pointer already
  // rested on the first.
  window->xdotool({"mousemove", "--window", id, "640", "30"});
  window->xdotool({"mousemove", "--window", id, "640", "36"});
  // The click counts only once the button shows hovered: its red pill.
  const auto pill = render::end_button::EndButton().rect(1280, 720);
  // Samples half the pill's height in from its left edge, at mid-height: x 540, y 20 and height 32
  // would give (556, 36).
  const auto px = static_cast<std::uint32_t>(pill.x + pill.height / 2);
  const auto py = static_cast<std::uint32_t>(pill.y + pill.height / 2);
  auto near = [](std::uint32_t p, int r, int g, int b) {
    // Each channel may be off by 14, so a red of 200 accepts 186 to 214.
    return std::abs(static_cast<int>(p >> 16 & 0xFF) - r) <= 14 &&
           std::abs(static_cast<int>(p >> 8 & 0xFF) - g) <= 14 &&
           std::abs(static_cast<int>(p & 0xFF) - b) <= 14;
  };
  ASSERT_TRUE(eventually([&] { return near(window->grab().at(px, py), 200, 40, 40); }))
      << fmt::format("{:06x}", window->grab().at(px, py));
  // No new position is given: the click lands where the pointer was left, over the button.
  window->xdotool({"click", "--window", id, "1"});
  EXPECT_TRUE(program->wait_line("server: session ended from the room"));
  EXPECT_TRUE(presenter->wait_line(R"("event":"ended")", 20s));
  EXPECT_TRUE(eventually([&] { return window->grab().at(0, 0) == 0x1B2633; }));
  std::string audit;
  // Polled, since the record need not be in the file yet when the line and the screen have
  // changed.
  EXPECT_TRUE(eventually([&] {
    audit = read_text(data / "logs" / "audit.jsonl");
    return audit.find(R"("event":"session_ended")") != std::string::npos;
  }));
  EXPECT_NE(audit.find(R"("event":"paired")"), std::string::npos) << audit;
  EXPECT_NE(audit.find("ended_by_room"), std::string::npos) << audit;
}

// SDL turns SIGTERM into a quit request. The media thread ends the session it
// receives, saying its last statistics period, and is joined with the other
// threads before the stop is recorded and the program exits.
TEST_P(ProgramTestWithSender, SigtermDuringASessionStopsTheProgram) {
  if (auto why = missing(GetParam())) {
    GTEST_SKIP() << *why;
  }
  Session s;
  ASSERT_NO_FATAL_FAILURE(share(GetParam(), s));
  // Lines are only ever appended, so this count marks where the output after the signal begins;
  // earlier statistics must not satisfy the check below.
  const std::size_t before = s.program->lines().size();
  const auto asked = std::chrono::steady_clock::now();
  s.program->terminate();
  // Polled every millisecond, so that the time it took can be reported.
  std::optional<int> status;
  // wait_exit returns the status once and none afterwards, so it is kept in the condition and the
  // loop ends on it. The check comes before the clock, so it runs at least once.
  while (!(status = s.program->wait_exit(0ms)) && std::chrono::steady_clock::now() < asked + 10s) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM:\n"
                      << fmt::format("{}", fmt::join(s.program->lines(), "\n"));
  if (measuring()) {
    const auto took = std::chrono::steady_clock::now() - asked;
    std::printf("SIGTERM to exit: %.1f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
  }
  EXPECT_EQ(*status, 0);
  // The successful wait_exit has joined the reader, so this includes the last lines before the
  // exit.
  const auto lines = s.program->lines();
  EXPECT_TRUE(std::any_of(lines.begin() + std::ptrdiff_t(before), lines.end(),
                          [](const std::string& l) { return l.starts_with("media stats: "); }))
      << "no last statistics period after SIGTERM:\n"
      << fmt::format("{}", fmt::join(lines, "\n"));
  const std::string audit = read_text(data / "logs" / "audit.jsonl");
  EXPECT_NE(audit.find(R"("event":"server_stopped")"), std::string::npos) << audit;
}

}  // namespace
}  // namespace e2e
