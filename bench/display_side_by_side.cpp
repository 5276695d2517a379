#include "display_side_by_side.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/temp_dir.hpp"
#include "base/testing/ports.hpp"
#include "display_fixture.hpp"
#include "screen_reader.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bench {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using base::testing::write_text;
using Clock = std::chrono::steady_clock;

// CPU time so far (user + system) from a /proc stat file: a process's (all
// threads) or one thread's.
double stat_cpu_s(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  const std::string s{std::istreambuf_iterator<char>(in), {}};
  const auto paren = s.rfind(')');
  if (paren == std::string::npos) {
    return NAN;
  }
  // After the name: state is field 3, utime 14, stime 15.
  std::istringstream rest(s.substr(paren + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) {
    rest >> skip;
  }
  long user = 0, system = 0;
  rest >> user >> system;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

double cpu_s(pid_t pid) { return stat_cpu_s(fmt::format("/proc/{}/stat", pid)); }

// CPU time so far of each thread of a process, and its time runnable but
// waiting for a core (schedstat), summed by thread name.
struct ThreadTimes {
  double cpu_s = 0, wait_s = 0;
};
std::map<std::string, ThreadTimes> threads_cpu_s(pid_t pid) {
  std::map<std::string, ThreadTimes> out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const double s = stat_cpu_s(task.path() / "stat");
    std::ifstream sched(task.path() / "schedstat");
    double run_ns = 0, wait_ns = 0;
    sched >> run_ns >> wait_ns;
    if (!std::isnan(s)) {
      out[name].cpu_s += s;
      out[name].wait_s += wait_ns / 1e9;
    }
  }
  return out;
}

// The number after `key` in the newest line holding it.
std::optional<double> newest(const std::vector<std::string>& lines, const std::string& key) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const auto at = line->find(key);
    if (at != std::string::npos) {
      return std::strtod(line->c_str() + at + key.size(), nullptr);
    }
  }
  return std::nullopt;
}

std::vector<std::string> stats_lines(e2e::Program& program) {
  std::vector<std::string> out;
  for (auto& line : program.lines()) {
    if (line.starts_with("server stats: ")) {
      out.push_back(line);
    }
  }
  return out;
}

void pin(pid_t pid, const std::string& cpus) {
  e2e::run({"taskset", "-a", "-p", "-c", cpus, std::to_string(pid)}, {});
}

// The whole screen: with the window full screen, its pixels. The root is
// always viewable, unlike the window while the window manager remaps it.
e2e::Pixels grab_root(const std::string& display) {
  e2e::Pixels p;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    return p;
  }
  const auto root = DefaultRootWindow(d);
  XWindowAttributes a{};
  XGetWindowAttributes(d, root, &a);
  if (XImage* img =
          XGetImage(d, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap)) {
    p.width = std::uint32_t(a.width);
    p.height = std::uint32_t(a.height);
    p.px.resize(std::size_t{p.width} * p.height);
    for (std::uint32_t y = 0; y < p.height; ++y) {
      for (std::uint32_t x = 0; x < p.width; ++x) {
        p.px[std::size_t{y} * p.width + x] =
            std::uint32_t(XGetPixel(img, int(x), int(y))) & 0xFFFFFF;
      }
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return p;
}

// Xvfb of the size asked with openbox (so that full screen is granted), the
// program full screen on it, and the pairing code read off its idle screen.
struct Room {
  std::unique_ptr<e2e::Program> xvfb, wm, program;
  std::string display;
  std::optional<e2e::DisplayWindow> window;
  std::uint16_t control = 0;
  std::string code;
  // Held while the program runs: no other test or bench takes them meanwhile.
  std::vector<base::testing::ReservedPort> ports;
};

std::unique_ptr<Room> open_room(const std::filesystem::path& home, std::uint32_t width,
                                std::uint32_t height, std::string& error) {
  // A grab that fails (the window not viewable while it goes full screen) is
  // tried again, not Xlib's default end of the process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto room = std::make_unique<Room>();
  room->xvfb = e2e::Program::command({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0",
                                      fmt::format("{}x{}x24", width, height), "-nolisten", "tcp"},
                                     {}, home / "xvfb.log");
  const auto number = room->xvfb->wait_line("", 20s);
  if (!number) {
    error = "Xvfb did not start";
    return nullptr;
  }
  room->display = ":" + *number;
  const auto& display = room->display;
  room->wm = e2e::Program::command({"openbox"}, {{"DISPLAY", display}}, home / "openbox.log");

  const auto port = [&room] {
    return room->ports.emplace_back(base::testing::reserve_port()).number();
  };
  const std::uint16_t control = room->control = port();
  const std::uint16_t admin = port();
  const std::uint16_t http = port();
  const std::uint16_t media = port();
  const std::uint16_t https = port();
  const auto data = home / "data";
  std::filesystem::create_directories(data);
  write_text(data / "config.json",
             fmt::format(R"({{"room_name": "Bench", "hostname": "display.test",
                 "start_fullscreen": true, "ports": {{"control": {}, "admin": {},
                 "media": {}, "http": {}, "https": {}}}}})",
                         control, admin, media, http, https));
  room->program = std::make_unique<e2e::Program>(
      std::vector<std::string>{"--data-dir", data.string(), "--stats"},
      std::map<std::string, std::string>{{"DISPLAY", display},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"SDL_VIDEODRIVER", ""},
                                         {"XDG_DATA_HOME", (home / "xdg").string()}});
  if (!room->program->wait_line("server: presenters connect on port")) {
    error = "the program did not start";
    return nullptr;
  }
  room->window = e2e::DisplayWindow::find(display, "Mirravane: Bench");
  auto& window = room->window;
  if (!window) {
    error = "the program's window did not appear";
    return nullptr;
  }
  if (!e2e::eventually([&] { return window->size() == std::pair{width, height}; })) {
    const auto [w, h] = window->size();
    error = fmt::format("the window stayed {}x{}, not full screen at {}x{}", w, h, width, height);
    return nullptr;
  }
  const e2e::NewRoomScreen screen("Bench", control, http, admin);
  const render::IdleContent idle = screen.content();
  std::optional<std::string> code;
  if (!e2e::eventually(
          [&] { return (code = e2e::read_code(grab_root(display), idle, 6)).has_value(); })) {
    error = "the pairing code could not be read off the screen";
    return nullptr;
  }
  room->code = *code;
  return room;
}

}  // namespace

std::optional<DisplayRun> run_display(const std::filesystem::path& stream, std::uint32_t width,
                                      std::uint32_t height, const std::string& cpus,
                                      std::string& error) {
  TempDir home{"mv-display-bench"};
  auto room = open_room(home.path(), width, height, error);
  if (!room) {
    return std::nullopt;
  }
  auto& program = *room->program;
  const auto& display = room->display;
  const auto control = room->control;
  const auto& code = room->code;
  pin(program.pid(), cpus);

  auto presenter = e2e::Program::command(
      {"node", std::string(MV_SOURCE_DIR) + "/tests/e2e_program/presenter_session.mjs", "--port",
       std::to_string(control), "--code", code, "--sender", "gst", "--stream", stream.string(),
       "--secs", "45"},
      {}, home / "presenter.log");
  if (!presenter->wait_line(R"("event":"answered")", 60s)) {
    error = "the presenter did not get to share (see presenter_session.mjs)";
    return std::nullopt;
  }
  const auto answered = Clock::now();
  // GStreamer's display pipeline on the same file, started with the play-out.
  auto gst = e2e::Program::command({"gst-launch-1.0",
                                    "-v",
                                    "filesrc",
                                    "location=" + stream.string(),
                                    "!",
                                    "video/x-h264,framerate=60/1",
                                    "!",
                                    "h264parse",
                                    "!",
                                    "avdec_h264",
                                    "max-threads=1",
                                    "!",
                                    "videoconvert",
                                    "!",
                                    "videoscale",
                                    "!",
                                    fmt::format("video/x-raw,width={},height={}", width, height),
                                    "!",
                                    "fpsdisplaysink",
                                    "video-sink=ximagesink",
                                    "text-overlay=false",
                                    "sync=true"},
                                   {{"DISPLAY", display}}, home / "gst.log");
  pin(gst->pid(), cpus);

  // The stream plays for 30 s. Our statistics lines cover 10 s each: those
  // ending between 11.5 and 30.5 s after the answer lie within the play-out.
  std::this_thread::sleep_until(answered + 11500ms);
  const std::size_t ours_before = stats_lines(program).size();
  const double gst_cpu0 = cpu_s(gst->pid());
  const auto gst_n0 = newest(gst->lines(), "rendered: ");
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(answered + 30500ms);
  const auto lines = stats_lines(program);
  const double gst_cpu1 = cpu_s(gst->pid());
  const auto gst_n1 = newest(gst->lines(), "rendered: ");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  DisplayRun run;
  double redraws = 0, cpu_share = 0;
  int counted = 0;
  for (std::size_t i = ours_before; i < lines.size(); ++i) {
    redraws += newest({lines[i]}, "redraws=").value_or(0);
    cpu_share += newest({lines[i]}, "cpu=").value_or(NAN) / 100.0;
    ++counted;
    run.ours.detail += lines[i] + "\n";
  }
  if (counted == 0 || !gst_n0 || !gst_n1) {
    error = "no statistics line or no GStreamer frame count within the play-out";
    return std::nullopt;
  }
  run.ours.per_second = redraws / (10.0 * counted);
  run.ours.cpu_ms = cpu_share * 10.0 * 1000.0 / redraws;
  const double shown = *gst_n1 - *gst_n0;
  run.gst.per_second = shown / secs;
  run.gst.cpu_ms = (gst_cpu1 - gst_cpu0) * 1000.0 / shown;
  run.gst.detail = fmt::format("{} frames rendered in {:.1f} s", shown, secs);
  return run;
}

namespace {

// The sender's strip: 16 blocks of 64x64 along the picture's top edge, 12
// bits of frame number (lowest first), then the bits 0, 1, 0, 1.
constexpr int kStripBits = 12;
constexpr unsigned kStripMark = 0b1010;
constexpr int kStripBlocks = kStripBits + 4;
// The region track covers the main picture's bottom-right quarter.
constexpr std::uint32_t kRegion[4] = {960, 540, 960, 540};

// The view's fit rule: a sw x sh picture shown in a W x H window.
struct Fitted {
  std::uint64_t x, y, w, h;
};
Fitted fit(std::uint64_t sw, std::uint64_t sh, std::uint64_t W, std::uint64_t H) {
  std::uint64_t tw = W, th = H;
  if (sw * H < sh * W) {
    tw = std::min(std::max<std::uint64_t>(sw * H / sh, 1), W);
  } else {
    th = std::min(std::max<std::uint64_t>(sh * W / sw, 1), H);
  }
  return {(W - tw) / 2, (H - th) / 2, tw, th};
}

// Where a track's strip lies on the screen: its top left and the picture's
// scale in each direction.
struct StripPlace {
  double x = 0, y = 0, scale_x = 1, scale_y = 1;
};

StripPlace main_strip(std::uint32_t sw, std::uint32_t sh, std::uint32_t W, std::uint32_t H) {
  const auto s = fit(sw, sh, W, H);
  return {double(s.x), double(s.y), double(s.w) / sw, double(s.h) / sh};
}

// The region picture (rw x rh) drawn over `rect` of the main picture (mw x mh).
std::optional<StripPlace> region_strip(std::uint32_t mw, std::uint32_t mh,
                                       const std::uint32_t (&rect)[4], std::uint32_t rw,
                                       std::uint32_t rh, std::uint32_t W, std::uint32_t H) {
  const auto d = fit(mw, mh, W, H);
  const auto floor_at = [](std::uint64_t len, std::uint64_t v, std::uint64_t m) {
    return len * std::min(v, m) / m;
  };
  const auto ceil_at = [](std::uint64_t len, std::uint64_t v, std::uint64_t m) {
    return (len * std::min(v, m) + m - 1) / m;
  };
  const auto x0 = floor_at(d.w, rect[0], mw), x1 = ceil_at(d.w, rect[0] + rect[2], mw);
  const auto y0 = floor_at(d.h, rect[1], mh), y1 = ceil_at(d.h, rect[1] + rect[3], mh);
  if (x0 >= x1 || y0 >= y1) {
    return std::nullopt;
  }
  return StripPlace{double(d.x + x0), double(d.y + y0), double(x1 - x0) / rw, double(y1 - y0) / rh};
}

// Reads the strip at `at` from a grab of the screen whose top left is
// (gx, gy): each block's centre, white when its green is above half.
std::optional<int> read_strip(XImage* img, int gx, int gy, const StripPlace& at) {
  unsigned code = 0;
  for (int i = 0; i < kStripBlocks; ++i) {
    const int x = int(at.x + (64 * i + 32) * at.scale_x) - gx;
    const int y = int(at.y + 32 * at.scale_y) - gy;
    if (x < 0 || y < 0 || x >= img->width || y >= img->height) {
      return std::nullopt;
    }
    if (((XGetPixel(img, x, y) >> 8) & 0xFF) > 128) {
      code |= 1u << i;
    }
  }
  if (code >> kStripBits != kStripMark) {
    return std::nullopt;
  }
  return int(code & ((1u << kStripBits) - 1));
}

// The screen rectangle that holds a strip: x, y, width, height.
std::array<int, 4> strip_box(const StripPlace& at) {
  return {int(at.x), int(at.y), int(std::ceil(64 * kStripBlocks * at.scale_x)) + 1,
          int(std::ceil(64 * at.scale_y)) + 1};
}

// The send instant of the frame showing `number` at `seen_ns`: the file of
// `file_frames` frames plays in a loop, so it is the last frame sent by then
// with that number.
std::optional<std::int64_t> sent_instant(const std::vector<std::int64_t>& sent, int file_frames,
                                         int number, std::int64_t seen_ns) {
  if (number >= file_frames) {
    return std::nullopt;
  }
  std::optional<std::int64_t> best;
  for (std::size_t i = std::size_t(number); i < sent.size(); i += std::size_t(file_frames)) {
    if (sent[i] > seen_ns) {
      break;
    }
    best = sent[i];
  }
  return best;
}

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Sample {
  std::int64_t at_ns = 0;
  std::optional<int> number;
};

long sum_of(const std::vector<std::string>& lines, const std::string& key) {
  long total = 0;
  for (const auto& line : lines) {
    total += long(newest({line}, key).value_or(0));
  }
  return total;
}

}  // namespace

std::optional<LagRun> run_display_lag(const std::filesystem::path& stream, int file_frames,
                                      std::uint32_t width, std::uint32_t height, double warm_s,
                                      double measure_s, const std::string& cpus,
                                      std::string& error) {
  TempDir home{"mv-display-lag"};
  auto room = open_room(home.path(), width, height, error);
  if (!room) {
    return std::nullopt;
  }
  auto& program = *room->program;
  pin(program.pid(), cpus);

  // Enough frames to cover the warm-up, the minute and the last statistics
  // line after it.
  const double play_s = warm_s + measure_s + 12;
  const int frames = int(play_s * 60);
  const auto sent_file = home / "sent.json";
  auto presenter = e2e::Program::command(
      {"node",        std::string(MV_SOURCE_DIR) + "/tests/e2e_program/presenter_session.mjs",
       "--port",      std::to_string(room->control),
       "--code",      room->code,
       "--sender",    "gst",
       "--stream",    stream.string(),
       "--tracks",    "2",
       "--frames",    std::to_string(frames),
       "--sent-file", sent_file.string(),
       "--region",    fmt::format("{},{},{},{}", kRegion[0], kRegion[1], kRegion[2], kRegion[3]),
       "--secs",      std::to_string(int(play_s) + 30)},
      {}, home / "presenter.log");
  if (!presenter->wait_line(R"("event":"answered")", 60s)) {
    error = "the presenter did not get to share (see presenter_session.mjs)";
    return std::nullopt;
  }
  const auto answered = Clock::now();
  if (!program.wait_line("media: video region ", 10s)) {
    error = "the program did not take the video region";
    return std::nullopt;
  }

  // The stream is 1920x1080 on both tracks.
  const auto main_at = main_strip(1920, 1080, width, height);
  const auto region_at = region_strip(1920, 1080, kRegion, 1920, 1080, width, height);
  if (!region_at) {
    error = "the region is not on the screen";
    return std::nullopt;
  }
  const auto main_box = strip_box(main_at);
  const auto region_box = strip_box(*region_at);

  Display* d = XOpenDisplay(room->display.c_str());
  if (d == nullptr) {
    error = "cannot open the virtual X server";
    return std::nullopt;
  }
  // The window fills the screen, so the root's pixels are the window's.
  const auto win = DefaultRootWindow(d);
  const auto grab = [&](const std::array<int, 4>& box, const StripPlace& at) -> Sample {
    Sample s;
    s.at_ns = mono_ns();
    XImage* img =
        XGetImage(d, win, box[0], box[1], unsigned(box[2]), unsigned(box[3]), AllPlanes, ZPixmap);
    if (img != nullptr) {
      s.number = read_strip(img, box[0], box[1], at);
      XDestroyImage(img);
    }
    return s;
  };

  std::this_thread::sleep_until(answered + std::chrono::duration<double>(warm_s));
  const auto t0 = Clock::now();
  const std::size_t lines_before = program.lines().size();
  const auto threads0 = threads_cpu_s(program.pid());
  std::vector<Sample> main_samples, region_samples;
  // Ten a second, so the grabs cost the program nothing worth counting.
  for (auto next = t0; next < t0 + std::chrono::duration<double>(measure_s); next += 100ms) {
    std::this_thread::sleep_until(next);
    main_samples.push_back(grab(main_box, main_at));
    region_samples.push_back(grab(region_box, *region_at));
  }
  XCloseDisplay(d);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  LagRun run;
  for (const auto& [name, t] : threads_cpu_s(program.pid())) {
    const auto before = threads0.contains(name) ? threads0.at(name) : ThreadTimes{};
    const double cpu = (t.cpu_s - before.cpu_s) / secs, wait = (t.wait_s - before.wait_s) / secs;
    if (cpu >= 0.01) {
      run.threads.push_back({name, cpu * 100, wait * 100});
    }
  }
  // The statistics line whose period holds the minute's end comes within 10 s.
  std::this_thread::sleep_for(10500ms);
  const auto all = program.lines();

  if (!e2e::eventually([&] { return std::filesystem::exists(sent_file); }, 60s)) {
    error = "the sender wrote no send instants";
    return std::nullopt;
  }
  nlohmann::json sent_json;
  try {
    std::ifstream in(sent_file);
    sent_json = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    error = fmt::format("the sender's send instants do not read: {}", e.what());
    return std::nullopt;
  }
  const auto tracks = sent_json["tracks"]["room"].get<std::vector<std::vector<std::int64_t>>>();
  if (tracks.size() != 2 || tracks[0].empty() || tracks[1].empty()) {
    error = "the sender noted no packets for one of the two tracks";
    return std::nullopt;
  }
  // A frame the probe missed would shift every later one's send instant.
  if (tracks[0].size() != std::size_t(frames) || tracks[1].size() != std::size_t(frames)) {
    error = fmt::format("the sender noted {} and {} frames, not {}", tracks[0].size(),
                        tracks[1].size(), frames);
    return std::nullopt;
  }

  const auto measure = [&](const std::vector<Sample>& samples,
                           const std::vector<std::int64_t>& sent, TrackLag& out) {
    for (const auto& s : samples) {
      const auto at = s.number ? sent_instant(sent, file_frames, *s.number, s.at_ns) : std::nullopt;
      const double since_s = double(s.at_ns - samples.front().at_ns) / 1e9;
      if (at) {
        out.lag_ms.push_back(double(s.at_ns - *at) / 1e6);
        out.series.emplace_back(since_s, out.lag_ms.back());
      } else {
        ++out.unread;
        out.series.emplace_back(since_s, NAN);
      }
    }
  };
  measure(main_samples, tracks[0], run.main);
  measure(region_samples, tracks[1], run.region);

  std::vector<std::string> media, server;
  for (std::size_t i = lines_before; i < all.size(); ++i) {
    if (all[i].starts_with("media stats: ")) {
      media.push_back(all[i]);
      run.detail += all[i] + "\n";
    } else if (all[i].starts_with("server stats: ")) {
      server.push_back(all[i]);
      run.detail += all[i] + "\n";
    }
  }
  if (media.empty()) {
    error = "no media statistics line within the minute";
    return std::nullopt;
  }
  run.periods = int(media.size());
  run.lost = sum_of(media, " lost=");
  run.skipped = sum_of(media, " skipped=");
  run.keyframe_requests = sum_of(media, " keyframe-requests=");
  run.dropped = sum_of(media, " dropped=");
  run.redraws = sum_of(server, " redraws=");
  if (sum_of(media, " frames-in=") == 0) {
    error = "no video reached the program";
    for (const auto& line : all) {
      if (line.starts_with("media: ")) {
        error += "; " + line;
      }
    }
    std::ifstream log(home / "presenter.log");
    for (std::string line; std::getline(log, line);) {
      error += "; presenter: " + line;
    }
    return std::nullopt;
  }
  return run;
}

}  // namespace bench
